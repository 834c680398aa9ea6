/*
 * Each message is written to the error log first; only on a display someone watches (not offscreen
 * or minimal) is it also shown as a modal box titled with the application's name.
 */
#include "window/MessageBox.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>

#include "startup/LauncherLog.h"

bool IsUnattendedDisplay()
{
    // With no Qt application object there is no platform to show a box on, so this counts as
    // unattended.
    if (QGuiApplication::instance() == nullptr)
        return true;
    const QString strPlatform = QGuiApplication::platformName();
    return strPlatform == QLatin1String("offscreen") || strPlatform == QLatin1String("minimal");
}

void ShowSimpleMessage(const QString& strText)
{
    LogError(strText.toStdString());
    if (IsUnattendedDisplay())
        return;
    QMessageBox::information(nullptr, QApplication::applicationName(), strText);
}

void ShowExceptionBox(const QString& strText)
{
    LogError("exception: " + strText.toStdString());
    if (IsUnattendedDisplay())
        return;
    QMessageBox::critical(nullptr, QApplication::applicationName(), strText);
}
