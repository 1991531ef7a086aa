// The Plantronics hub as a COM server in the class registry: a session manager, one session with its
// call commands, the active device, connection points for both event interfaces, and a thread of
// its own that raises the events.
#include "spokes3g/HubDriver.h"
#include "spokes3g/Spokes3G.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace spokes3g {
namespace hub {

using namespace plat;

namespace {

// Hub objects alive (liveObjects()).
std::atomic<long> liveCount{0};

// UTF-16 to UTF-8 unit by unit: a surrogate pair becomes two 3-byte sequences, not one 4-byte one.
std::string narrow(const char16_t* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        const char16_t c = text[i];
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            // Two-byte form for 0x80..0x7FF: the top five bits go into a 0xC0 lead byte and the
            // low six into a 0x80 continuation byte; for example 0xE9 becomes 0xC3 (0xC0 | 0xE9 >>
            // 6 = 3) and 0xA9 (0x80 | 0x29).
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else {
            // Three-byte form for every unit from 0x800 up, surrogates included; for example
            // 0x20AC gives 0xE2, 0x82 and 0xAC.
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Each byte becomes one UTF-16 unit: right for ASCII, not for UTF-8 beyond it.
std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The length is passed explicitly, so embedded zero units are kept; the new string goes to the
// caller or to whoever the out-parameter hands it to.
BSTR bstrOf(const std::u16string& text) { return SysAllocStringLen(text.data(), UINT(text.size())); }

// Counted object answering IUnknown, IDispatch (without type information) and its interface; it
// starts with one reference, its creator's.
template <class I>
class HubObject : public I {
public:
    // Each hub object counts itself in liveCount from construction until its last Release deletes
    // it, which is what liveObjects() reports.
    explicit HubObject(const IID& iid) : iid(iid) { ++liveCount; }
    virtual ~HubObject() { --liveCount; }

    // IUnknown, IDispatch and the object's own interface all give the same pointer cast to I; any
    // other interface is left to queryMore, which subclasses override for their containers and
    // extra bases.
    HRESULT QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == iid) {
            // The reference is added before the pointer is handed out, so the caller owns exactly
            // one reference per successful query.
            AddRef();
            *out = static_cast<I*>(this);
            return S_OK;
        }
        return queryMore(riid, out);
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override {
        // The decremented value is kept in a local because after delete no member may be read; the
        // return uses that local, not refs.
        const ULONG left = --refs;
        if (left == 0)
            delete this;
        return left;
    }
    // A zero type-info count tells callers there is no type information; GetTypeInfo,
    // GetIDsOfNames and Invoke all answer E_NOTIMPL, so hub objects are reached only through their
    // vtables.
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (!count)
            return E_INVALIDARG;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, OLECHAR**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    // A momentary read of the count, used by foreignReferences; other threads may change it right
    // after.
    ULONG count() const { return refs.load(); }

protected:
    // Default for objects with no extra interfaces; *out is left untouched on E_NOINTERFACE.
    virtual HRESULT queryMore(REFIID, void**) { return E_NOINTERFACE; }

private:
    IID iid;
    // Starts at 1 for the creator, so a getter that returns a freshly made object (get_Call,
    // get_Contact, get_HostCommand) hands that reference straight to its caller without an AddRef.
    std::atomic<ULONG> refs{1};
};

// ---- failures and the journal

// Under stateLock: the failures and null objects the test set per step, the journal of call notices
// (takeCommands) and the plugin name last given to Register or the settings.
std::mutex stateLock;
// A step absent from the map succeeds; setFailure with S_OK erases the entry instead of storing
// S_OK.
std::map<Step, HRESULT> failures;
// A false entry behaves the same as an absent one.
std::map<Step, bool> nullObjects;
// Appended by CallCommand::record and emptied by takeCommands, which swaps it out.
std::vector<std::string> commands;
// Written by both Register and put_PluginName; the last call wins.
std::string registeredName;

// The lock is held only for the lookup; callers act on the returned value after it is released.
HRESULT failureOf(Step step) {
    std::lock_guard<std::mutex> guard(stateLock);
    auto it = failures.find(step);
    return it == failures.end() ? S_OK : it->second;
}

bool nullOf(Step step) {
    std::lock_guard<std::mutex> guard(stateLock);
    auto it = nullObjects.find(step);
    return it != nullObjects.end() && it->second;
}

void note(const std::string& entry) {
    std::lock_guard<std::mutex> guard(stateLock);
    commands.push_back(entry);
}

// ---- connection points

// The connection point of one event interface: each sink held by a reference under its cookie.
// Counted with its owner.
class EventPoint final : public IConnectionPoint {
public:
    // The owner is a plain pointer and is not counted here: the point lives inside its owner's
    // Container and cannot outlive it.
    EventPoint(IUnknown* owner, const IID& iid) : owner(owner), iid(iid) {}
    // Any sinks still connected when the owner is destroyed lose the references Advise took.
    ~EventPoint() { clear(); }

    HRESULT QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        // Only IUnknown and IConnectionPoint are answered; unlike Container, queries are not
        // forwarded to the owner.
        if (riid != IID_IUnknown && riid != IID_IConnectionPoint)
            return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IConnectionPoint*>(this);
        return S_OK;
    }
    // The point has no count of its own: each reference on it is a reference on its owner, so a
    // client holding the point keeps the owner alive.
    ULONG AddRef() override { return owner->AddRef(); }
    ULONG Release() override { return owner->Release(); }
    HRESULT GetConnectionInterface(IID* out) override {
        if (!out)
            return E_POINTER;
        *out = iid;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer**) override { return E_NOTIMPL; }
    // The sink is queried for this point's event interface, and the reference that query returns
    // is what the map holds until Unadvise or clear.
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
        if (!sink || !cookie)
            return E_POINTER;
        // A failure set for Step::Advise applies to every connection point, the manager's and the
        // session's alike, and no cookie is written.
        const HRESULT failure = failureOf(Step::Advise);
        if (failure != S_OK)
            return failure;
        IDispatch* dispatch = nullptr;
        // A sink that does not answer the event interface, or answers with a null pointer, is
        // refused and gets no cookie.
        if (sink->QueryInterface(iid, reinterpret_cast<void**>(&dispatch)) != S_OK || !dispatch)
            return CONNECT_E_CANNOTCONNECT;
        std::lock_guard<std::mutex> guard(lock);
        *cookie = nextCookie++;
        sinks[*cookie] = dispatch;
        return S_OK;
    }
    // The entry is removed under the lock but released after it: the sink's Release may run
    // arbitrary code, and a call back into this point would otherwise block on the non-recursive
    // mutex.
    HRESULT Unadvise(DWORD cookie) override {
        IDispatch* sink = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto it = sinks.find(cookie);
            if (it == sinks.end())
                return CONNECT_E_NOCONNECTION;
            sink = it->second;
            sinks.erase(it);
        }
        sink->Release();
        return S_OK;
    }
    HRESULT EnumConnections(void**) override { return E_NOTIMPL; }

    // The connected sinks, each with a reference for the caller.
    std::vector<IDispatch*> snapshot() {
        // Each sink is AddRef'd under the lock, so an Unadvise on another thread cannot free it
        // while the caller raises on it; the caller must pass the vector to releaseAll. Order is
        // by ascending cookie.
        std::lock_guard<std::mutex> guard(lock);
        std::vector<IDispatch*> out;
        for (auto& entry : sinks) {
            entry.second->AddRef();
            out.push_back(entry.second);
        }
        return out;
    }
    int size() {
        std::lock_guard<std::mutex> guard(lock);
        return int(sinks.size());
    }
    // Swapping under the lock and releasing afterwards keeps sink code out of the critical
    // section, as in Unadvise.
    void clear() {
        std::map<DWORD, IDispatch*> gone;
        {
            std::lock_guard<std::mutex> guard(lock);
            gone.swap(sinks);
        }
        for (auto& entry : gone)
            entry.second->Release();
    }
    const IID& interfaceId() const { return iid; }

private:
    IUnknown* owner;
    IID iid;
    std::mutex lock;
    std::map<DWORD, IDispatch*> sinks;
    DWORD nextCookie = 1;
};

// Calls one event method on sinks through IDispatch::Invoke; the result of the last sink.
HRESULT raise(const std::vector<IDispatch*>& sinks, DISPID id, IDispatch* args) {
    // Starts as S_OK so an empty sink list reports success; each call overwrites it, so only the
    // last sink's result (the highest cookie) is returned.
    HRESULT result = S_OK;
    for (IDispatch* sink : sinks) {
        // The argument borrows args without an AddRef and is never cleared, so the caller's
        // reference must outlive the loop; raiseCallEvent and raiseCallRequest release args only
        // after raise returns.
        VARIANT argument;
        VariantInit(&argument);
        argument.vt = VT_DISPATCH;
        argument.pdispVal = args;
        // One positional argument and no named arguments, in the field order rgvarg,
        // rgdispidNamedArgs, cArgs, cNamedArgs.
        DISPPARAMS params{&argument, nullptr, 1, 0};
        // No result, exception or argument-error buffers are passed, so a sink can report only
        // through its return value.
        result = sink->Invoke(id, IID_IUnknown, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr,
                              nullptr);
    }
    return result;
}

// Drops the references a snapshot took and empties the vector, so a second call does nothing.
void releaseAll(std::vector<IDispatch*>& sinks) {
    for (IDispatch* sink : sinks)
        sink->Release();
    sinks.clear();
}

// An object's connection point container, with its one point; QueryInterface goes to the owner.
class Container final : public IConnectionPointContainer {
public:
    // The point is built with the same owner, so references taken through the container or its
    // point all land on the owner's count.
    Container(IUnknown* owner, const IID& iid) : owner(owner), point(owner, iid) {}
    // Forwarding the query lets a client go from the container back to any interface of its owner.
    HRESULT QueryInterface(REFIID riid, void** out) override { return owner->QueryInterface(riid, out); }
    ULONG AddRef() override { return owner->AddRef(); }
    ULONG Release() override { return owner->Release(); }
    HRESULT EnumConnectionPoints(void**) override { return E_NOTIMPL; }
    // Only the single interface of the embedded point is found; any other id gives
    // CONNECT_E_NOCONNECTION with *out set to null.
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (riid != point.interfaceId())
            return CONNECT_E_NOCONNECTION;
        // Counts on the owner, like every reference to the point; the caller releases it through
        // the point.
        point.AddRef();
        *out = &point;
        return S_OK;
    }
    EventPoint& eventPoint() { return point; }

private:
    IUnknown* owner;
    EventPoint point;
};

// ---- the hub's objects

class HubCall final : public HubObject<ICOMCall> {
public:
    // Made fresh for each get_Call with the event's call id, so put_Id changes only that copy.
    explicit HubCall(LONG id) : HubObject(IID_ICOMCall), id(id) {}
    HRESULT get_Id(LONG* out) override {
        if (!out)
            return E_POINTER;
        *out = id;
        return S_OK;
    }
    HRESULT put_Id(LONG value) override {
        id = value;
        return S_OK;
    }
    HRESULT get_ConferenceId(LONG*) override { return E_NOTIMPL; }
    HRESULT put_ConferenceId(LONG) override { return E_NOTIMPL; }
    HRESULT get_InConference(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT put_InConference(VARIANT_BOOL) override { return E_NOTIMPL; }

private:
    LONG id;
};

// The contact of a dial request: the number as Phone, a fixed Name and Id 9; the other properties
// are not implemented.
class HubContact final : public HubObject<ICOMContact> {
public:
    // The number is copied, so the contact stays valid after the request arguments are gone.
    explicit HubContact(const std::u16string& number) : HubObject(IID_ICOMContact), number(number) {}
    HRESULT get_Name(BSTR* out) override { return text(u"Headset contact", out); }
    HRESULT put_Name(BSTR) override { return E_NOTIMPL; }
    HRESULT get_FriendlyName(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_FriendlyName(BSTR) override { return E_NOTIMPL; }
    HRESULT get_Id(LONG* out) override {
        if (!out)
            return E_POINTER;
        *out = 9;
        return S_OK;
    }
    HRESULT put_Id(LONG) override { return E_NOTIMPL; }
    HRESULT get_SipUri(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_SipUri(BSTR) override { return E_NOTIMPL; }
    HRESULT get_Phone(BSTR* out) override { return text(number, out); }
    HRESULT put_Phone(BSTR) override { return E_NOTIMPL; }
    HRESULT get_Email(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_Email(BSTR) override { return E_NOTIMPL; }
    HRESULT get_WorkPhone(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_WorkPhone(BSTR) override { return E_NOTIMPL; }
    HRESULT get_MobilePhone(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_MobilePhone(BSTR) override { return E_NOTIMPL; }
    HRESULT get_HomePhone(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_HomePhone(BSTR) override { return E_NOTIMPL; }

private:
    // A new string is allocated on each call, so each caller owns and frees its own copy.
    static HRESULT text(const std::u16string& value, BSTR* out) {
        if (!out)
            return E_POINTER;
        *out = bstrOf(value);
        return S_OK;
    }
    std::u16string number;
};

// The arguments of a call state event: the state (none without withState), device event kind 3
// (TalkPress), the DTMFKey info, the call (none with a negative id) and the source "headset".
class CallEventArgs final : public HubObject<ICOMCallEventArgs> {
public:
    // The event is copied in, so the test's CallEvent can go out of scope while sinks still hold
    // the arguments.
    explicit CallEventArgs(const CallEvent& event) : HubObject(IID_ICOMCallEventArgs), event(event) {}
    HRESULT get_CallState(LONG* out) override {
        if (!out)
            return E_POINTER;
        // Without a state the call fails and *out is left as the caller passed it.
        if (!event.withState)
            return E_FAIL;
        *out = event.callState;
        return S_OK;
    }
    HRESULT get_DeviceEventKind(LONG* out) override {
        if (!out)
            return E_POINTER;
        *out = 3;
        return S_OK;
    }
    HRESULT GetEventInfo(BSTR key, BSTR* out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        // The key is read up to its terminator; only an exact "DTMFKey" on an event built with
        // DTMF info yields a string, and every other case fails with *out null.
        if (!event.withDtmf || !key || std::u16string(key) != u"DTMFKey")
            return E_FAIL;
        *out = bstrOf(event.dtmf);
        return S_OK;
    }
    HRESULT get_Call(ICOMCall** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        // Only negative ids mean no call, so callId 0 still produces a call object with id 0.
        if (event.callId < 0)
            return E_FAIL;
        *out = new HubCall(event.callId);
        return S_OK;
    }
    HRESULT get_CallSource(BSTR* out) override {
        if (!out)
            return E_POINTER;
        *out = bstrOf(u"headset");
        return S_OK;
    }
    HRESULT get_CallerIdentity(BSTR*) override { return E_NOTIMPL; }

private:
    CallEvent event;
};

// The arguments of a dial request: a contact holding the number, or none (E_FAIL).
class CallRequestArgs final : public HubObject<ICOMCallRequestEventArgs> {
public:
    CallRequestArgs(const std::u16string& number, bool withContact)
        : HubObject(IID_ICOMCallRequestEventArgs), number(number), withContact(withContact) {}
    // With no contact the caller gets E_FAIL and a null pointer; otherwise a new contact whose one
    // reference passes to the caller.
    HRESULT get_Contact(ICOMContact** out) override {
        if (!out)
            return E_POINTER;
        *out = withContact ? new HubContact(number) : nullptr;
        return withContact ? S_OK : E_FAIL;
    }

private:
    std::u16string number;
    bool withContact;
};

// A device's host command: an object with no methods, made new on each request.
class HostCommand final : public HubObject<IDispatch> {
public:
    // Its own interface id is IID_IDispatch, so it answers only IUnknown and IDispatch.
    HostCommand() : HubObject(IID_IDispatch) {}
};

// The active headset: its four names (Step::DeviceName can make them fail) and a host command.
class Device final : public HubObject<ICOMDevice> {
public:
    Device(std::string product, std::string internal, std::string manufacturer, std::string serial)
        : HubObject(IID_ICOMDevice), product(std::move(product)), internal(std::move(internal)),
          manufacturer(std::move(manufacturer)), serial(std::move(serial)) {}
    HRESULT Reserved1() override { return E_NOTIMPL; }
    HRESULT Reserved2() override { return E_NOTIMPL; }
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT get_InternalName(BSTR* out) override { return name(internal, out); }
    HRESULT get_ProductName(BSTR* out) override { return name(product, out); }
    HRESULT get_ManufacturerName(BSTR* out) override { return name(manufacturer, out); }
    HRESULT get_SerialNumber(BSTR* out) override { return name(serial, out); }
    HRESULT get_HostCommand(IDispatch** out) override {
        if (!out)
            return E_POINTER;
        *out = new HostCommand;
        return S_OK;
    }

private:
    // Setting Step::DeviceName makes all four name getters fail together; *out is nulled first so
    // a failing caller sees null, and each byte of the stored name becomes one UTF-16 unit.
    static HRESULT name(const std::string& value, BSTR* out) {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        const HRESULT failure = failureOf(Step::DeviceName);
        if (failure != S_OK)
            return failure;
        *out = bstrOf(widen(value));
        return S_OK;
    }
    std::string product, internal, manufacturer, serial;
};

// Writes each call notice to the journal ("incoming 1 Bob", "mute-on 1", ...) and answers with the
// result set for Step::Commands.
class CallCommand final : public HubObject<ICOMCallCommand> {
public:
    // One instance is made by the session and handed out again on every get_CallCommand, so all
    // notices go through it.
    CallCommand() : HubObject(IID_ICOMCallCommand) {}
    HRESULT IncomingCall(ICOMCall* call, ICOMContact* contact, LONG, LONG) override {
        return record("incoming", call, contact);
    }
    HRESULT OutgoingCall(ICOMCall* call, ICOMContact* contact, LONG) override {
        return record("outgoing", call, contact);
    }
    HRESULT TerminateCall(ICOMCall* call) override { return record("terminate", call, nullptr); }
    HRESULT AnsweredCall(ICOMCall* call) override { return record("answered", call, nullptr); }
    HRESULT HoldCall(ICOMCall* call) override { return record("hold", call, nullptr); }
    HRESULT ResumeCall(ICOMCall* call) override { return record("resume", call, nullptr); }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    // Only the two canonical VARIANT_BOOL values map to on and off; any other value is journaled
    // as "mute-bad", for example mute 1 on call 3 gives "mute-bad 3".
    HRESULT MuteCall(ICOMCall* call, VARIANT_BOOL mute) override {
        return record(mute == VARIANT_TRUE ? "mute-on" : mute == VARIANT_FALSE ? "mute-off" : "mute-bad", call,
                      nullptr);
    }

private:
    // A null call or an unreadable id fails before anything is journaled; otherwise the entry is
    // "what id", with the contact's name appended, for example "incoming 1 Bob".
    static HRESULT record(const char* what, ICOMCall* call, ICOMContact* contact) {
        if (!call)
            return E_POINTER;
        LONG id = 0;
        if (call->get_Id(&id) != S_OK)
            return E_INVALIDARG;
        std::string entry = std::string(what) + " " + std::to_string(id);
        if (contact) {
            BSTR name = nullptr;
            if (contact->get_Name(&name) != S_OK)
                return E_INVALIDARG;
            // A null name becomes empty text with length 0, giving an entry such as "incoming 1 "
            // with a trailing space; the name is freed once copied.
            entry += " " + narrow(name ? name : u"", SysStringLen(name));
            SysFreeString(name);
        }
        note(entry);
        // The notice is journaled even when Step::Commands is set to fail, so tests see what the
        // engine attempted alongside the error it received.
        return failureOf(Step::Commands);
    }
};

// The hub's settings: only the plugin name is kept.
class Settings final : public HubObject<ICOMSettings> {
public:
    // A new object on each get_Settings; only put_PluginName does anything.
    Settings() : HubObject(IID_ICOMSettings) {}
    HRESULT Reserved1() override { return E_NOTIMPL; }
    HRESULT Reserved2() override { return E_NOTIMPL; }
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT put_PluginName(BSTR name) override {
        if (!name)
            return E_POINTER;
        std::lock_guard<std::mutex> guard(stateLock);
        // The stored length is used rather than a terminator, so embedded zero units are narrowed
        // as well.
        registeredName = narrow(name, SysStringLen(name));
        return S_OK;
    }
};

// The one session Register hands out: the call commands, the active device and the connection point
// of the call events.
class Session final : public HubObject<ICOMSession> {
public:
    // The call-event point belongs to the session, so sinks advised on it count as references on
    // the session.
    Session() : HubObject(IID_ICOMSession), container(this, IID_ICOMCallEvents) {}
    HRESULT get_CallCommand(ICOMCallCommand** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        // A set failure wins over a null object; a null object with no failure gives S_OK and a
        // null pointer, for example after setNullObject(Step::CallCommand, true).
        const HRESULT failure = failureOf(Step::CallCommand);
        if (failure != S_OK || nullOf(Step::CallCommand))
            return failure;
        commandObject->AddRef();
        *out = commandObject;
        return S_OK;
    }
    HRESULT Reserved2() override { return E_NOTIMPL; }
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT get_ActiveDevice(ICOMDevice** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        // With no device attached the call still succeeds and *out stays null.
        const HRESULT failure = failureOf(Step::ActiveDevice);
        if (failure != S_OK)
            return failure;
        std::lock_guard<std::mutex> guard(deviceLock);
        if (device) {
            device->AddRef();
            *out = device;
        }
        return S_OK;
    }
    // Takes over the initial reference of next and releases the previous device outside
    // deviceLock, so the old device's destruction does not run while the lock is held.
    void setDevice(Device* next) {
        Device* old;
        {
            std::lock_guard<std::mutex> guard(deviceLock);
            old = device;
            device = next;
        }
        if (old)
            old->Release();
    }
    // Drops the hub's own references to what it made.
    void shutdown() {
        // The hub's references go in order: device, then connected call-event sinks, then the
        // command object.
        setDevice(nullptr);
        container.eventPoint().clear();
        if (commandObject) {
            commandObject->Release();
            commandObject = nullptr;
        }
    }
    EventPoint& events() { return container.eventPoint(); }
    // The hub's own reference from construction; foreignReferences subtracts it from the count.
    CallCommand* commandObject = new CallCommand;

protected:
    HRESULT queryMore(REFIID riid, void** out) override {
        if (riid != IID_IConnectionPointContainer)
            return E_NOINTERFACE;
        // The reference goes on the session itself, since the container has no count of its own.
        AddRef();
        *out = static_cast<IConnectionPointContainer*>(&container);
        return S_OK;
    }

private:
    Container container;
    std::mutex deviceLock;
    // Guarded by deviceLock: attachDevice and detachDevice change it on the hub's thread while
    // get_ActiveDevice reads it on the engine's.
    Device* device = nullptr;
};

// The object CoCreateInstance of the server class gives: the session manager, runnable (OleRun) and
// the connection point container of the session manager's events.
class Server final : public HubObject<ICOMSessionManager>, public IRunnableObject {
public:
    // The owner is cast to ICOMSessionManager to choose one IUnknown path out of the two bases.
    Server() : HubObject(IID_ICOMSessionManager), container(static_cast<ICOMSessionManager*>(this), IID_ICOMSessionManagerEvents) {}

    HRESULT QueryInterface(REFIID riid, void** out) override {
        // The Step::Query failure applies only to requests for the session manager with a non-null
        // out; IUnknown, IRunnableObject and the container are still answered.
        if (riid == IID_ICOMSessionManager && out && failureOf(Step::Query) != S_OK)
            return failureOf(Step::Query);
        return HubObject::QueryInterface(riid, out);
    }
    // Both bases route through HubObject's counter, so a reference taken through IRunnableObject
    // counts on the same object.
    ULONG AddRef() override { return HubObject::AddRef(); }
    ULONG Release() override { return HubObject::Release(); }

    HRESULT Register(BSTR name, ICOMSession** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        const HRESULT failure = failureOf(Step::Register);
        // Failure and null object behave as in get_CallCommand; neither records the name.
        if (failure != S_OK || nullOf(Step::Register))
            return failure;
        {
            std::lock_guard<std::mutex> guard(stateLock);
            // A null name is recorded as empty text.
            registeredName = narrow(name ? name : u"", SysStringLen(name));
        }
        // Every Register hands out the same session with a new reference for the caller.
        session->AddRef();
        *out = session;
        return S_OK;
    }
    // Succeeds without effect; the session stays with the server until shutdown.
    HRESULT UnRegister(ICOMSession*) override { return S_OK; }
    HRESULT get_Settings(ICOMSettings** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        const HRESULT failure = failureOf(Step::Settings);
        if (failure != S_OK || nullOf(Step::Settings))
            return failure;
        *out = new Settings;
        return S_OK;
    }

    HRESULT GetRunningClass(CLSID* clsid) override {
        if (!clsid)
            return E_POINTER;
        *clsid = CLSID_COMSessionManager;
        return S_OK;
    }
    // Succeeds unless Step::Run is set to fail.
    HRESULT Run(void*) override { return failureOf(Step::Run); }
    BOOL IsRunning() override { return TRUE; }
    HRESULT LockRunning(BOOL, BOOL) override { return S_OK; }
    HRESULT SetContainedObject(BOOL) override { return S_OK; }

    // Clears the manager's sinks, then the session's own references, then the hub's reference on
    // the session; references held by others keep those objects alive.
    void shutdown() {
        container.eventPoint().clear();
        if (session) {
            session->shutdown();
            session->Release();
            session = nullptr;
        }
    }
    EventPoint& events() { return container.eventPoint(); }
    // The hub's own reference on the session, counted in foreignReferences.
    Session* session = new Session;

protected:
    HRESULT queryMore(REFIID riid, void** out) override {
        // IRunnableObject is the second base, so the cast adjusts the pointer to that subobject.
        if (riid == IID_IRunnableObject) {
            AddRef();
            *out = static_cast<IRunnableObject*>(this);
            return S_OK;
        }
        if (riid == IID_IConnectionPointContainer) {
            AddRef();
            *out = static_cast<IConnectionPointContainer*>(&container);
            return S_OK;
        }
        return E_NOINTERFACE;
    }

private:
    Container container;
};

// ---- the hub: its server object and its thread

// The installed hub: one server object while installed, and a thread that runs the hub's work (the
// events it raises) one task at a time. Made on first use and never destroyed.
class Hub {
public:
    static Hub& instance() {
        // The function-local static is initialized once even when threads race on the first call;
        // the Hub is never deleted, so no destructor runs at program exit.
        static Hub* hub = new Hub;
        return *hub;
    }

    // Starts the hub's thread and registers the type library and the server class, which hands out
    // the current server object.
    void install() {
        std::lock_guard<std::mutex> guard(lifeLock);
        // A second install while installed returns without effect.
        if (server)
            return;
        // The server exists before the class is registered, so the factory finds it from the first
        // creation on.
        server = new Server;
        // The worker captures this, which stays valid because the Hub is never destroyed.
        worker = std::thread([this] { serve(); });
        registerTypeLibrary();
        // The factory checks Step::Create, then the null-object setting, then takes the current
        // server with a reference, queries the requested interface (adding the caller's reference)
        // and drops its own, so a successful creation leaves the caller one reference.
        registerComClass(CLSID_COMSessionManager, [](REFIID riid, void** out) -> HRESULT {
            const HRESULT failure = failureOf(Step::Create);
            if (failure != S_OK)
                return failure;
            if (nullOf(Step::Create)) {
                *out = nullptr;
                return S_OK;
            }
            Server* current = Hub::instance().currentServer();
            // Reached when uninstall ran between the registry lookup and this call.
            if (!current)
                return REGDB_E_CLASSNOTREG;
            HRESULT hr = current->QueryInterface(riid, out);
            current->Release();
            return hr;
        });
    }

    // Unregisters, ends the thread once its queued tasks are done, then drops the hub's references.
    void uninstall() {
        Server* old;
        {
            std::lock_guard<std::mutex> guard(lifeLock);
            if (!server)
                return;
            // Unregistering first means no new object can be created while the thread winds down.
            unregisterComClass(CLSID_COMSessionManager);
            unregisterTypeLib(LIBID_Spokes3GCOMServerLib);
            // The empty task goes behind any queued work, so join returns only after those tasks
            // have run.
            post(nullptr);
            worker.join();
            old = server;
            // Once this is null, currentServer answers null, so onHubThread returns E_UNEXPECTED
            // and connectedSinks returns 0.
            server = nullptr;
        }
        // Kept sinks, then the server's inner references, then the hub's reference on the server
        // are dropped; objects others still hold stay alive and stay counted in liveObjects.
        dropKept();
        old->shutdown();
        old->Release();
    }

    Server* currentServer() {
        // The AddRef happens under lifeLock, so uninstall cannot drop the server between the read
        // and the AddRef; the caller must Release a non-null result.
        std::lock_guard<std::mutex> guard(lifeLock);
        if (server)
            server->AddRef();
        return server;
    }

    // Runs task on the hub's thread and waits for its result.
    HRESULT onHubThread(std::function<HRESULT(Server&)> task) {
        // The reference taken here keeps the server alive until the task has run; the task
        // releases it.
        Server* current = currentServer();
        if (!current)
            return E_UNEXPECTED;
        // std::function needs a copyable callable and std::promise is move-only, so the promise is
        // shared through a pointer.
        auto promise = std::make_shared<std::promise<HRESULT>>();
        std::future<HRESULT> result = promise->get_future();
        post([task, promise, current] {
            const HRESULT hr = task(*current);
            current->Release();
            promise->set_value(hr);
        });
        // Blocks until the task has run, which keeps the by-reference captures of callers valid;
        // called from the hub's own thread it would wait on a task queued behind the running one
        // and never return.
        return result.get();
    }

    // Sinks kept past their Unadvise (keepSinks), so that late events can be raised on them.
    void keep() {
        Server* current = currentServer();
        if (!current)
            return;
        // The snapshot's references move into kept, so the sinks survive the engine's Unadvise and
        // release.
        std::vector<IDispatch*> sinks = current->session->events().snapshot();
        current->Release();
        std::lock_guard<std::mutex> guard(keptLock);
        for (IDispatch* sink : sinks)
            kept.push_back(sink);
    }
    std::vector<IDispatch*> keptSnapshot() {
        std::lock_guard<std::mutex> guard(keptLock);
        // Each kept sink gets an extra reference for the caller, who releases it (raiseCallEvent
        // does); the kept ones stay.
        for (IDispatch* sink : kept)
            sink->AddRef();
        return kept;
    }
    void dropKept() {
        std::vector<IDispatch*> gone;
        {
            std::lock_guard<std::mutex> guard(keptLock);
            // Released outside keptLock, as in EventPoint::clear.
            gone.swap(kept);
        }
        releaseAll(gone);
    }

private:
    void post(std::function<void()> task) {
        std::lock_guard<std::mutex> guard(queueLock);
        queue.push_back(std::move(task));
        // One worker, so one notify suffices.
        queueReady.notify_one();
    }

    void serve() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> guard(queueLock);
                // The predicate guards against spurious wakeups and against a task posted before
                // the wait began.
                queueReady.wait(guard, [this] { return !queue.empty(); });
                task = std::move(queue.front());
                queue.pop_front();
            }
            // An empty task (uninstall's) ends the thread.
            if (!task)
                return;
            // The task runs outside queueLock, so other threads can queue work while it runs.
            task();
        }
    }

    // Describes both event interfaces for the type library: each member has its name, DISPID, one
    // VT_DISPATCH argument and a thunk that casts self to the interface and calls the method.
    static void registerTypeLibrary() {
        TypeDescription callEvents{IID_ICOMCallEvents, {}};
        callEvents.members.push_back(
            {"onCallRequested", DISPID_onCallRequested, {VT_DISPATCH}, [](void* self, const std::vector<VARIANT>& a) {
                 ICOMCallRequestEventArgs* args = nullptr;
                 // punkVal and pdispVal share storage in the VARIANT union; the argument is
                 // queried for the specific args interface and stays null when absent or
                 // unsupported, and the query's reference is released after the call.
                 if (a[0].punkVal)
                     a[0].punkVal->QueryInterface(IID_ICOMCallRequestEventArgs, reinterpret_cast<void**>(&args));
                 const HRESULT hr = static_cast<ICOMCallEvents*>(self)->onCallRequested(args);
                 if (args)
                     args->Release();
                 return hr;
             }});
        callEvents.members.push_back({"onCallStateChanged", DISPID_onCallStateChanged, {VT_DISPATCH},
                                      [](void* self, const std::vector<VARIANT>& a) {
                                          ICOMCallEventArgs* args = nullptr;
                                          if (a[0].punkVal)
                                              a[0].punkVal->QueryInterface(IID_ICOMCallEventArgs,
                                                                           reinterpret_cast<void**>(&args));
                                          const HRESULT hr =
                                              static_cast<ICOMCallEvents*>(self)->onCallStateChanged(args);
                                          if (args)
                                              args->Release();
                                          return hr;
                                      }});
        TypeDescription managerEvents{IID_ICOMSessionManagerEvents, {}};
        managerEvents.members.push_back({"onDeviceStateChanged", DISPID_onDeviceStateChanged, {VT_DISPATCH},
                                         [](void* self, const std::vector<VARIANT>& a) {
                                             // The manager events pass the pointer straight
                                             // through, so the null argument raised for device
                                             // changes reaches the sink as null.
                                             return static_cast<ICOMSessionManagerEvents*>(self)->onDeviceStateChanged(
                                                 a[0].pdispVal);
                                         }});
        managerEvents.members.push_back({"onCallStateChanged", DISPID_onCallStateChangedOfManager, {VT_DISPATCH},
                                         [](void* self, const std::vector<VARIANT>& a) {
                                             return static_cast<ICOMSessionManagerEvents*>(self)->onCallStateChanged(
                                                 a[0].pdispVal);
                                         }});
        // Registered as version 3.0 with both event interfaces.
        registerTypeLib(LIBID_Spokes3GCOMServerLib, 3, 0, {callEvents, managerEvents});
    }

    // Guards server and the starting and joining of worker.
    std::mutex lifeLock;
    Server* server = nullptr;
    std::thread worker;
    std::mutex queueLock;
    std::condition_variable queueReady;
    // A null entry is the stop request from uninstall.
    std::deque<std::function<void()>> queue;
    std::mutex keptLock;
    // Each entry holds a reference of its own until dropKept.
    std::vector<IDispatch*> kept;
};

// Raises the call state event on sinks and releases them.
HRESULT raiseCallEvent(std::vector<IDispatch*> sinks, const CallEvent& event) {
    // Takes over the references in sinks; args is released after raising, so it survives only if a
    // sink kept a reference.
    auto* args = new CallEventArgs(event);
    const HRESULT hr = raise(sinks, DISPID_onCallStateChanged, args);
    args->Release();
    releaseAll(sinks);
    return hr;
}

} // namespace

void install() { Hub::instance().install(); }
void uninstall() { Hub::instance().uninstall(); }

void setFailure(Step step, HRESULT result) {
    std::lock_guard<std::mutex> guard(stateLock);
    // S_OK erases the entry, so the map holds only real failures.
    if (result == S_OK)
        failures.erase(step);
    else
        failures[step] = result;
}

void setNullObject(Step step, bool null) {
    std::lock_guard<std::mutex> guard(stateLock);
    // A false entry is stored, but it behaves like no entry.
    nullObjects[step] = null;
}

void clearFailures() {
    std::lock_guard<std::mutex> guard(stateLock);
    // The journal and the plugin name are left as they are.
    failures.clear();
    nullObjects.clear();
}

void attachDevice(const std::string& product, const std::string& internal, const std::string& manufacturer,
                  const std::string& serial) {
    // On the hub's thread the new device's initial reference passes to the session and
    // onDeviceStateChanged goes to the manager's sinks with no argument; the result is discarded,
    // and with no hub installed nothing happens.
    Hub::instance().onHubThread([&](Server& server) {
        server.session->setDevice(new Device(product, internal, manufacturer, serial));
        std::vector<IDispatch*> sinks = server.events().snapshot();
        const HRESULT hr = raise(sinks, DISPID_onDeviceStateChanged, nullptr);
        releaseAll(sinks);
        return hr;
    });
}

void detachDevice() {
    Hub::instance().onHubThread([&](Server& server) {
        // Same path as attachDevice with no device, so get_ActiveDevice then answers S_OK with
        // null.
        server.session->setDevice(nullptr);
        std::vector<IDispatch*> sinks = server.events().snapshot();
        const HRESULT hr = raise(sinks, DISPID_onDeviceStateChanged, nullptr);
        releaseAll(sinks);
        return hr;
    });
}

HRESULT raiseCallState(const CallEvent& event) {
    // The snapshot is taken on the hub's thread, so only sinks advised before the task runs are
    // reached.
    return Hub::instance().onHubThread(
        [&](Server& server) { return raiseCallEvent(server.session->events().snapshot(), event); });
}

HRESULT raiseCallRequest(const std::u16string& number, bool withContact) {
    // Every sink gets the same arguments object; each get_Contact on it makes a new contact.
    return Hub::instance().onHubThread([&](Server& server) {
        std::vector<IDispatch*> sinks = server.session->events().snapshot();
        auto* args = new CallRequestArgs(number, withContact);
        const HRESULT hr = raise(sinks, DISPID_onCallRequested, args);
        args->Release();
        releaseAll(sinks);
        return hr;
    });
}

// Only the session's call-event sinks are kept, not the manager's.
void keepSinks() { Hub::instance().keep(); }

HRESULT raiseOnKept(const CallEvent& event) {
    // Raised on the kept sinks rather than the session's current ones; the server is unused but
    // the hub must still be installed.
    return Hub::instance().onHubThread(
        [&](Server&) { return raiseCallEvent(Hub::instance().keptSnapshot(), event); });
}

void dropKeptSinks() { Hub::instance().dropKept(); }

std::vector<std::string> takeCommands() {
    std::lock_guard<std::mutex> guard(stateLock);
    std::vector<std::string> out;
    // Swapping empties the journal, so each notice is returned once.
    out.swap(commands);
    return out;
}

std::string pluginName() {
    std::lock_guard<std::mutex> guard(stateLock);
    return registeredName;
}

int connectedSinks() {
    Server* server = Hub::instance().currentServer();
    if (!server)
        return 0;
    // The manager's sinks plus the session's call-event sinks; kept sinks are not counted.
    const int count = server->events().size() + server->session->events().size();
    server->Release();
    return count;
}

long liveObjects() { return liveCount.load(); }

long foreignReferences() {
    Server* server = Hub::instance().currentServer();
    if (!server)
        return 0;
    // Besides the reference just taken: the hub's own one on each object.
    const long refs = long(server->count()) - 2 + long(server->session->count()) - 1 +
                      long(server->session->commandObject->count()) - 1;
    server->Release();
    return refs;
}

} // namespace hub
} // namespace spokes3g

// The driver's C entry points, for the Java tests that load this library.
extern "C" {
__attribute__((visibility("default"))) void spokes3g_hub_install() { spokes3g::hub::install(); }
__attribute__((visibility("default"))) void spokes3g_hub_uninstall() { spokes3g::hub::uninstall(); }
__attribute__((visibility("default"))) int spokes3g_hub_call_state(int callState, int callId, const char* dtmf) {
    // The event keeps withState true; a null dtmf gives an event with no DTMF info, and the DTMF
    // text is widened byte by byte.
    spokes3g::hub::CallEvent event;
    event.callState = callState;
    event.callId = callId;
    if (dtmf) {
        event.withDtmf = true;
        event.dtmf = spokes3g::hub::widen(dtmf);
    }
    return spokes3g::hub::raiseCallState(event);
}
__attribute__((visibility("default"))) int spokes3g_hub_call_request(const char* number) {
    // A null number raises a request with no contact and an empty number.
    return spokes3g::hub::raiseCallRequest(spokes3g::hub::widen(number ? number : ""), number != nullptr);
}
__attribute__((visibility("default"))) void spokes3g_hub_attach_device(const char* product) {
    // Only the product name comes from the caller; the other three names are fixed, and a null
    // product becomes empty.
    spokes3g::hub::attachDevice(product ? product : "", "internal", "Plantronics", "0001");
}
// Copies the notices (one a line) into buffer; returns the length they need.
__attribute__((visibility("default"))) int spokes3g_hub_take_commands(char* buffer, int size) {
    // Each notice ends with a newline; at most size - 1 bytes are copied plus a terminator, and
    // the full length is returned so a return of size or more means truncation. For example
    // "answered 1\nhold 1\n" is 18 bytes, so size 10 copies "answered " and returns 18.
    std::string all;
    for (const std::string& entry : spokes3g::hub::takeCommands())
        all += entry + "\n";
    if (buffer && size > 0) {
        // The notices are taken from the journal either way, so a call with too small a buffer
        // does not leave the rest for a second call.
        const size_t n = std::min(all.size(), size_t(size - 1));
        all.copy(buffer, n);
        buffer[n] = '\0';
    }
    return int(all.size());
}
__attribute__((visibility("default"))) long spokes3g_hub_live_objects() { return spokes3g::hub::liveObjects(); }
}
