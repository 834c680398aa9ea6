// One application object for a whole test program, always offscreen so the
// tests need no display. It is the launcher's own application class.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <memory>

#include "window/LauncherApplication.h"

class CQtEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
        static int s_nArgc = 1;
        static char s_szName[] = "quillmoor-tests";
        static char* s_Argv[] = {s_szName, nullptr};
        m_pApplication = CreateLauncherApplication(s_nArgc, s_Argv);
    }
    void TearDown() override { m_pApplication.reset(); }

private:
    std::unique_ptr<TLauncherApplication> m_pApplication;
};

// Register with: static auto* const s_pQt = ::testing::AddGlobalTestEnvironment(new
// CQtEnvironment);
