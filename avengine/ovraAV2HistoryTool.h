#pragma once

#include "avdata/ovraAV2Collections.h"
#include "avdata/ovraAV2StatsTool.h"
#include "foundation/ovraInterfaces.h"

class TovraAV2HistoryTool;

class IAVHistoryLoadInterface : public virtual IInterface
{
public:
    virtual void HistoryLoaded(TovraAV2HistoryTool* tool, TovraAV2FileItems* historyItems,
                               TovraAV2EmailItems* emailItems, IAV2StatisticsInterface* installedStats,
                               IAV2StatisticsInterface* currentStats, TovraItemAction& actionRef) = 0;
};

// Moves scan history and statistics between memory and the database. The owning form serves the
// front ends; a scan wraps its own lists for one save.
class TovraAV2HistoryTool final : public virtual IInterface
{
public:
    TovraAV2HistoryTool();
    // Wrap a scan's statistics and detections without owning them.
    TovraAV2HistoryTool(TovraAV2StatsTool* stats, TovraAV2OnDemandItems* historyItems);
    TovraAV2HistoryTool(TovraAV2StatsTool* stats, TovraAV2EmailItems* emailItems);
    ~TovraAV2HistoryTool() override;
    TovraAV2HistoryTool(const TovraAV2HistoryTool&) = delete;
    TovraAV2HistoryTool& operator=(const TovraAV2HistoryTool&) = delete;

    TovraAV2OnDemandItems* HistoryItems() const { return fHistoryItems; }
    TovraAV2EmailItems* EmailItems() const { return fEmailItems; }
    TovraAV2StatsTool* Stats() const { return fStats; }

    void LoadHistory(IInterface* callback);
    void SaveHistory(IInterface* callback);
    void SaveOnAccessHistory(IInterface* callback);
    void SaveEmailHistory(IInterface* callback);
    void ResetCurrentHistory(IInterface* callback);
    void ResetEmailHistory(IInterface* callback);
    void LoadStats();

private:
    TovraAV2OnDemandItems* fHistoryItems = nullptr;
    TovraAV2EmailItems* fEmailItems = nullptr;
    TovraAV2StatsTool* fStats = nullptr;
    bool fOwnsObjects = false;
};
