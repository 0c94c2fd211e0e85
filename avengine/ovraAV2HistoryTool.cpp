/*
 * Loads, saves and resets scan history and statistics through TKGDBManager, covering file
 * detections, email detections and a statistics tool. The default constructor creates and owns all
 * three objects. The two wrapping constructors hold a stats tool and one list without owning them,
 * and leave the other list null. For that reason every method checks the lists for null, but uses
 * fStats directly, so fStats must be set. LoadHistory fills both lists and the stats, then passes
 * them to a callback that supports IAVHistoryLoadInterface; the reset methods call LoadHistory
 * again so that callback sees the cleared state.
 */
#include "avengine/ovraAV2HistoryTool.h"

#include "avdata/ovraKGDBManager.h"

TovraAV2HistoryTool::TovraAV2HistoryTool()
    : fHistoryItems(new TovraAV2FileItems()), fEmailItems(new TovraAV2EmailItems()),
      fStats(new TovraAV2StatsTool()), fOwnsObjects(true)
{
}

// fOwnsObjects keeps its default of false, so the destructor leaves these objects to the caller;
// fEmailItems stays null.
TovraAV2HistoryTool::TovraAV2HistoryTool(TovraAV2StatsTool* stats, TovraAV2OnDemandItems* historyItems)
    : fHistoryItems(historyItems), fStats(stats)
{
}

TovraAV2HistoryTool::TovraAV2HistoryTool(TovraAV2StatsTool* stats, TovraAV2EmailItems* emailItems)
    : fEmailItems(emailItems), fStats(stats)
{
}

TovraAV2HistoryTool::~TovraAV2HistoryTool()
{
    // Only objects created by the default constructor are deleted here.
    if (fOwnsObjects) {
        delete fHistoryItems;
        delete fEmailItems;
        delete fStats;
    }
}

void TovraAV2HistoryTool::LoadHistory(IInterface* callback)
{
    if (fHistoryItems)
        TKGDBManager::LoadCollection(fHistoryItems, true, callback);
    if (fEmailItems)
        TKGDBManager::LoadCollection(fEmailItems, true, callback);
    LoadStats();
    // The action the callback chooses is written back to each list via SetAction(0, action); the
    // dynamic_cast passes null when fHistoryItems is not a TovraAV2FileItems.
    if (auto* load = Supports<IAVHistoryLoadInterface>(callback)) {
        TovraItemAction action;
        load->HistoryLoaded(this, dynamic_cast<TovraAV2FileItems*>(fHistoryItems), fEmailItems,
                            &fStats->InstalledStats(), &fStats->CurrentStats(), action);
        if (fHistoryItems)
            fHistoryItems->SetAction(0, action);
        if (fEmailItems)
            fEmailItems->SetAction(0, action);
    }
}

void TovraAV2HistoryTool::SaveHistory(IInterface* callback)
{
    if (fHistoryItems && fHistoryItems->Count() > 0)
        TKGDBManager::SaveCollection(fHistoryItems, QString(), false, callback);
    // Both sets of statistics are written even when there are no detections, unlike the collection
    // save above.
    TKGDBManager::UpdateStats(&fStats->CurrentStats());
    TKGDBManager::UpdateStats(&fStats->InstalledStats());
    TKGDBManager::InsertFSHistory(&fStats->CurrentStats());
}

void TovraAV2HistoryTool::SaveOnAccessHistory(IInterface* callback)
{
    if (fHistoryItems && fHistoryItems->Count() > 0)
        TKGDBManager::SaveCollection(fHistoryItems, QString(), false, callback);
    TKGDBManager::UpdateOnAccessStats(&fStats->CurrentStats());
    TKGDBManager::UpdateOnAccessStats(&fStats->InstalledStats());
}

void TovraAV2HistoryTool::SaveEmailHistory(IInterface* callback)
{
    if (fEmailItems && fEmailItems->Count() > 0)
        TKGDBManager::SaveCollection(fEmailItems, QString(), false, callback);
    TKGDBManager::UpdateEmailStats(&fStats->CurrentStats());
    TKGDBManager::UpdateEmailStats(&fStats->InstalledStats());
}

void TovraAV2HistoryTool::ResetCurrentHistory(IInterface* callback)
{
    if (fHistoryItems)
        TKGDBManager::ResetHistory(fHistoryItems);
    // Only the current statistics table is reset; the installed statistics are left as they are.
    TKGDBManager::ResetStats(fStats->CurrentStats().TableName());
    if (Supports<IAVHistoryLoadInterface>(callback))
        LoadHistory(callback);
}

void TovraAV2HistoryTool::ResetEmailHistory(IInterface* callback)
{
    if (fEmailItems)
        TKGDBManager::ResetHistory(fEmailItems);
    TKGDBManager::ResetEmailStats(fStats->CurrentStats().TableName());
    if (Supports<IAVHistoryLoadInterface>(callback))
        LoadHistory(callback);
}

void TovraAV2HistoryTool::LoadStats()
{
    fStats->LoadStats();
}
