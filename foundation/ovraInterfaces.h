#pragma once

// How subsystems talk through interfaces
// ======================================
//
// Every interface of the product derives from IInterface. A caller hands a callee ONE object
// (a scan window, a progress sink, a collection); the callee asks that object for each interface it
// can use and carries on without the ones the object lacks:
//
//     void SaveCollection(IInterface* collection, IInterface* callbacks)
//     {
//         IDBEnumerator* rows = Supports<IDBEnumerator>(collection);   // required
//         if (!rows) return;
//         auto* progress = Supports<IDBEnumeratorProgress>(callbacks); // optional, may be null
//         ...
//     }
//
//        caller object ──implements──> IInterface
//              │                          ├── IFoo   (asked for with Supports<IFoo>)
//              │                          └── IBar   (absent: Supports<IBar> answers nullptr)
//              └── passed as IInterface* to the callee, which never frees it
//
// Ownership rules, the same everywhere:
// - Interface pointers are BORROWED. Nobody deletes an object through an interface it was handed or
//   asked for, and there is no reference counting; the object's owner frees it.
// - A callback object passed to a call must outlive that call; one registered with a subscriber
//   (an event sink, a collection's callbacks) must outlive the registration.
// - An interface handed out by an object (a collection's row enumerator, for instance) lives as
//   long as that object.
//
// An implementation class simply inherits the interfaces it offers (virtually from IInterface when
// it offers several, so that one IInterface* reaches them all).

class IInterface
{
public:
    virtual ~IInterface() = default;

protected:
    IInterface() = default;
    IInterface(const IInterface&) = default;
    IInterface& operator=(const IInterface&) = default;
};

// The interface I of obj, or nullptr when obj is null or does not offer it.
template <class I> I* Supports(IInterface* obj)
{
    return dynamic_cast<I*>(obj);
}

template <class I> const I* Supports(const IInterface* obj)
{
    return dynamic_cast<const I*>(obj);
}

// Same query, answering whether the interface is there and handing it out through intf.
template <class I> bool Supports(IInterface* obj, I*& intf)
{
    intf = dynamic_cast<I*>(obj);
    return intf != nullptr;
}
