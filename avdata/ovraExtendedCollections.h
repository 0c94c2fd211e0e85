#pragma once

#include "avdata/ovraBaseCollections.h"

// Bit of a column's option word that asks for an embedded check box in every row.
constexpr int kColumnOptionCheckBoxControl = 256;

// An item of a flat list that may own an embedded control (a check box mirroring Checked).
class TovraExtendedItem : public TovraItemFound
{
public:
    explicit TovraExtendedItem(TNonRefInterfacedCollection* collection);
    ~TovraExtendedItem() override;

    IovraItemControl* Control() const { return fControl; }
    int ControlMargin() const { return fControlMargin; }
    // Whether the control is the variant that ignores repeated clicks within a short time.
    virtual bool DelayForClick() const;

    QVariant ExternalObjectProp() const override;
    void SetExternalObjectProp(const QVariant& value) override;
    void SetParentForControl(QObject* parent) override;
    QObject* ParentForControl() const override;
    void UpdateSize(const QRect& itemRect) override;
    void RepaintControl() override;
    void HideControl() override;
    void ResetParentForControl() override;
    void AfterConstruction() override;

private:
    void CreateControl();
    void ForgetControl();

    IovraItemControl* fControl = nullptr;
    int fControlMargin = -1;
};

// The flat list: level 0 addresses the items themselves.
class TovraExtendedItems : public TovraItemsFound
{
public:
    explicit TovraExtendedItems(TItemClass itemClass);

    TovraExtendedItem* Item(int index) const;

    // Borrowed maker of embedded controls; without one items have none.
    IovraItemControlFactory* ControlFactory() const { return fControlFactory; }
    void SetControlFactory(IovraItemControlFactory* factory) { fControlFactory = factory; }

    int EstLevelCount() const override;
    int GroupCount() const override;
    qint32 TranslateIndexToGroupID(int index) const override;
    int TranslateGroupIDToIndex(qint32 groupID) const override;
    TovraItemFound* GetGroupItem(qint32 groupID, int index) override;
    QString GetGroupCaption(int index) const override;
    TovraViewOptions ViewOptions() const override;

    void RepaintControlAt(int level, int indexParent, int index);
    void HideControlAt(int level, int indexParent, int index);

    // Sorts a list of items by a column the way the list control does (DoCompare).
    using TovraItemsFound::Sort;

protected:
    void ResolveNode(int level, int indexParent, int index, PGroupIDsRec& group, int& groupVisualIndex,
                     TovraItemFound*& item) override;

private:
    IovraItemControlFactory* fControlFactory = nullptr;
};
