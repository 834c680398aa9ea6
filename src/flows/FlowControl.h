// A flow: the servers of one configuration section, kept in full-name order,
// walked by order number. The start and close flows differ only in their section.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "flows/IndexListPro.h"
#include "flows/ServerState.h"

class TMemIniFile;

enum class EFlowSection
{
    StartFlow,
    CloseFlow,
};

const char* GetFlowSectionName(EFlowSection eSection);

template <EFlowSection Section> class AFlowControl
{
public:
    AFlowControl();
    virtual ~AFlowControl();
    AFlowControl(const AFlowControl&) = delete;
    AFlowControl& operator=(const AFlowControl&) = delete;

    // True when every entry of the section was loaded. The file is read into
    // memory by the first call only; later calls reuse that copy.
    bool LoadFlow(const std::string& strPath);

    tagServerFlowStateInfo* FindServerInfo(const std::string& strServerName) const;
    tagServerFlowStateInfo* GetServerInfoByOrder(int32_t nOrder) const;
    tagServerFlowStateInfo* GetServerInfoAt(int32_t nIndex) const;
    int32_t GetServerCount() const;
    bool IsAllInState(int32_t nState) const;

    // One line per entry in list order: "name:code\r\n" and "name:StateName\r\n".
    std::string GetStateCodeText() const;
    std::string GetStateNameText() const;

    int32_t GetCurrentOrder() const { return m_nCurrentOrder; }
    void SetCurrentOrder(int32_t nOrder) { m_nCurrentOrder = nOrder; }

    // Why the last LoadFlow failed, naming the file and key; empty after a success.
    const std::string& GetLoadError() const { return m_strLoadError; }

private:
    // One "name:state\r\n" line per entry in list order.
    template <typename TStateText> std::string BuildStateText(TStateText StateText) const;

    TMemIniFile* m_pIniFile;
    AIndexListPro<std::string, tagServerFlowStateInfo> m_ServerList;
    int32_t m_nCurrentOrder;
    std::string m_strLoadError;
};

extern template class AFlowControl<EFlowSection::StartFlow>;
extern template class AFlowControl<EFlowSection::CloseFlow>;
