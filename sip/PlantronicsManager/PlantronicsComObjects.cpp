/*
 * Connects the hub's COM session to the phone. SessionEventSink subscribes to a session's call
 * events and numbers each call it reports to the hub with an id from its counter. It keeps (id,
 * line id) pairs, so the phone's commands go out as Call objects carrying the id, and the hub's
 * events come back through the same pairs as phone actions. SessionManager subscribes to the
 * session manager and passes device changes to its owner, while Call and Contact are small COM
 * objects handed to the hub. Each subscriber's disconnect() clears the owner under its lock and
 * unsubscribes, so later events are ignored; the destructors release the held interfaces.
 */
#include "PlantronicsComObjects.h"

#include "LineActions.h"
#include "Phone.h"
#include "PlantronicsManager.h"
#include "kmt/log.h"
#include "kmt/utf.h"

#include <sstream>

using plat::HRESULT;
using plat::S_OK;

namespace plantronics_device {

namespace {

// The text of a BSTR as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8Of(plat::BSTR text) {
    // A null BSTR gives an empty string.
    if (!text)
        return std::string();
    return kmt::toUtf8(std::u16string(text, plat::SysStringLen(text)).c_str());
}

// The names of the hub's CallState and DeviceEventKind values, for the log.
const char* callStateName(plat::LONG state) {
    static const char* const names[] = {
        "CallState_Unknown",          "CallState_AcceptCall",         "CallState_TerminateCall",
        "CallState_HoldCall",         "CallState_Resumecall",         "CallState_Flash",
        "CallState_CallInProgress",   "CallState_CallRinging",        "CallState_CallEnded",
        "CallState_TransferToHeadSet", "CallState_TransferToSpeaker", "CallState_MuteON",
        "CallState_MuteOFF",          "CallState_MobileCallRinging",  "CallState_MobileCallInProgress",
        "CallState_MobileCallEnded",  "CallState_Don",                "CallState_Doff",
        "CallState_CallIdle",         "CallState_Play",               "CallState_Pause",
        "CallState_Stop",             "CallState_DTMFKey",            "CallState_RejectCall",
        "CallState_Hook",             "CallState_HookIdle",           "CallState_HookDocked",
        "CallState_HookUndocked",     "CallState_BaseEvent",          "CallState_AnsweredAndEnded",
        "CallState_UnansweredAndEnded", "CallState_DeviceChange",     "CallState_DeviceArrived",
        "CallState_MakeCall"};
    // The index is the state value: 22 gives "CallState_DTMFKey"; negatives and values past the 34
    // names give "<unknown>".
    if (state < 0 || state >= plat::LONG(sizeof names / sizeof names[0]))
        return "<unknown>";
    return names[state];
}

const char* deviceKindName(plat::LONG kind) {
    switch (kind) {
    case 1: return "DeviceEventKind_Docked";
    case 2: return "DeviceEventKind_UnDocked";
    case 3: return "DeviceEventKind_TalkPress";
    case 4: return "DeviceEventKind_Unknown";
    default: return "<unknown>";
    }
}

// A number asked for by the hub may be dialled only when it is printable text.
bool usableNumber(const std::string& number) {
    // Example: "0123 456" passes; "12\n3", an empty number and a 257-byte number fail. Bytes from
    // 0x80 up pass, so UTF-8 text is kept.
    if (number.empty() || number.size() > 256)
        return false;
    for (unsigned char c : number)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

// Takes the text a getter left in *out with result hr: on S_OK it goes to text as UTF-8. The string
// is freed and *out cleared either way.
HRESULT readBstr(plat::BSTR* out, HRESULT hr, std::string& text) {
    // The getter may leave a string even on failure, so it is freed whatever the result;
    // SysFreeString on null does nothing.
    if (hr == S_OK)
        text = utf8Of(*out);
    plat::SysFreeString(*out);
    *out = nullptr;
    return hr;
}

} // namespace

// ---- SessionEventSink

SessionEventSink::SessionEventSink(PlantronicsManager* owner_, spokes3g::ICOMSession*& session_) : owner(owner_) {
    // The connection keeps its own reference to the source; the caller's reference is taken over
    // only once advising succeeded, and session_ is then cleared so the caller does not release
    // it.
    if (session_)
        session_->AddRef();
    connection.source = session_;
    try {
        KMT_CHECK_HRESULT(kmt::adviseSink(connection.source, static_cast<spokes3g::ICOMCallEvents*>(this),
                                          spokes3g::IID_ICOMCallEvents, &connection.cookie));
        connection.connected = true;
        session = session_;
        session_ = nullptr;
        // A null command interface with a success result is turned into a thrown E_POINTER, so a
        // constructed sink has callCommands.
        KMT_CHECK_HRESULT(session->get_CallCommand(&callCommands));
        if (!callCommands)
            KMT_CHECK_HRESULT(plat::E_POINTER);
    } catch (...) {
        // Undo what was built: the connection (which holds a reference to this object), the
        // session taken over, the source's reference.
        if (connection.connected)
            kmt::unadviseSink(connection.source, spokes3g::IID_ICOMCallEvents, connection.cookie);
        if (callCommands)
            callCommands->Release();
        if (session)
            session->Release();
        if (connection.source)
            connection.source->Release();
        throw;
    }
}

SessionEventSink::~SessionEventSink() {
    // Interfaces are released before unadvising; the source goes last because unadviseSink still
    // uses it.
    callMap.clear();
    if (hostCommand)
        hostCommand->Release();
    if (activeDevice)
        activeDevice->Release();
    if (callCommands)
        callCommands->Release();
    if (session)
        session->Release();
    if (connection.connected)
        kmt::unadviseSink(connection.source, spokes3g::IID_ICOMCallEvents, connection.cookie);
    if (connection.source)
        connection.source->Release();
}

void SessionEventSink::disconnect() {
    std::lock_guard<std::recursive_mutex> guard(sinkLock);
    // Clearing owner under sinkLock, which the event handlers also take, makes them ignore later
    // events; connected is cleared so the destructor does not unadvise twice.
    owner = nullptr;
    if (connection.connected) {
        connection.connected = false;
        kmt::unadviseSink(connection.source, spokes3g::IID_ICOMCallEvents, connection.cookie);
    }
}

int32_t SessionEventSink::callIdOf(const std::string& lineId) const {
    // Pairs are kept in insertion order, so a line with several calls gives its oldest id; an
    // unknown line gives -1, which then goes to the hub as the call id.
    for (const auto& pair : callMap)
        if (pair.second == lineId)
            return pair.first;
    return -1;
}

const std::string* SessionEventSink::lineOf(int32_t callId) const {
    for (const auto& pair : callMap)
        if (pair.first == callId)
            return &pair.second;
    return nullptr;
}

int32_t SessionEventSink::addCall(const std::string& lineId) {
    // Ids come from an increasing counter and are not reused when terminateCall drops a pair; a
    // line reported twice gets two pairs.
    const int32_t id = ++counter;
    callMap.emplace_back(id, lineId);
    return id;
}

void SessionEventSink::outgoingCall(const std::string& lineId, const std::string& contactName) {
    std::lock_guard<std::recursive_mutex> guard(sinkLock);
    // The pair is stored before the hub is told, so it stays when the command fails and the
    // failure is thrown.
    const int32_t id = addCall(lineId);
    KMT_LOG(kmt::logPlantronics, 2) << "start dialing: lineid = " << lineId << " callid=" << id;
    kmt::ComRef<Contact> contact;
    contact.reset(new Contact(contactName));
    kmt::ComRef<Call> call;
    call.reset(new Call(id));
    KMT_CHECK_HRESULT(callCommands->OutgoingCall(call.get(), contact.get(), 0));
}

void SessionEventSink::incomingCall(const std::string& lineId, const std::string& contactName) {
    std::lock_guard<std::recursive_mutex> guard(sinkLock);
    const int32_t id = addCall(lineId);
    KMT_LOG(kmt::logPlantronics, 2) << "incoming call: lineid = " << lineId << " callid=" << id;
    kmt::ComRef<Contact> contact;
    contact.reset(new Contact(contactName));
    kmt::ComRef<Call> call;
    call.reset(new Call(id));
    KMT_CHECK_HRESULT(callCommands->IncomingCall(call.get(), contact.get(), 0, 0));
}

// Shared by answer, hold and resume: logs, then sends a new Call carrying only the id through the
// chosen command member and checks its result.
void SessionEventSink::sendWithCall(const char* what, const std::string& lineId, int32_t callId,
                                    HRESULT (spokes3g::ICOMCallCommand::*method)(spokes3g::ICOMCall*)) {
    KMT_LOG(kmt::logPlantronics, 2) << what << lineId << " callid=" << callId;
    kmt::ComRef<Call> call;
    call.reset(new Call(callId));
    KMT_CHECK_HRESULT((callCommands->*method)(call.get()));
}

void SessionEventSink::answeredCall(const std::string& lineId) {
    std::lock_guard<std::recursive_mutex> guard(sinkLock);
    sendWithCall("answered call: lineid = ", lineId, callIdOf(lineId), &spokes3g::ICOMCallCommand::AnsweredCall);
}

void SessionEventSink::holdCall(const std::string& lineId) {
    std::lock_guard<std::recursive_mutex> guard(sinkLock);
    sendWithCall("hold call: lineid = ", lineId, callIdOf(lineId), &spokes3g::ICOMCallCommand::HoldCall);
}

void SessionEventSink::resumeCall(const std::string& lineId) {
    std::lock_guard<std::recursive_mutex> guard(sinkLock);
    sendWithCall("resume call: lineid = ", lineId, callIdOf(lineId), &spokes3g::ICOMCallCommand::ResumeCall);
}

// The hub is told of the line's oldest call id; every pair of the line is dropped.
void SessionEventSink::terminateCall(const std::string& lineId) {
    std::lock_guard<std::recursive_mutex> guard(sinkLock);
    // The id is read before the pairs go: with [(1,a),(2,b),(3,a)], terminating a tells the hub 1
    // and leaves [(2,b)].
    const int32_t id = callIdOf(lineId);
    KMT_LOG(kmt::logPlantronics, 2) << "terminate call: lineid = " << lineId << " callid=" << id;
    std::vector<std::pair<int32_t, std::string>> kept;
    for (auto& pair : callMap)
        if (pair.second != lineId)
            kept.push_back(std::move(pair));
    callMap.swap(kept);
    kmt::ComRef<Call> call;
    call.reset(new Call(id));
    KMT_CHECK_HRESULT(callCommands->TerminateCall(call.get()));
}

void SessionEventSink::muteCall(const std::string& lineId, bool muted) {
    std::lock_guard<std::recursive_mutex> guard(sinkLock);
    kmt::ComRef<Call> call;
    call.reset(new Call(callIdOf(lineId)));
    callCommands->MuteCall(call.get(), muted ? plat::VARIANT_TRUE : plat::VARIANT_FALSE);
}

void SessionEventSink::releaseActiveDevice() {
    std::lock_guard<std::recursive_mutex> guard(sinkLock);
    if (activeDevice) {
        activeDevice->Release();
        activeDevice = nullptr;
    }
}

// Prints the device's names to standard output and keeps its host command. A failure is reported on
// standard error and never thrown.
void SessionEventSink::attachDevice() {
    // A unique_lock, so the lock can be released before the error is printed.
    std::unique_lock<std::recursive_mutex> guard(sinkLock);
    try {
        // The previous device is released first, so when the hub reports none the sink holds no
        // device.
        if (activeDevice) {
            activeDevice->Release();
            activeDevice = nullptr;
        }
        KMT_CHECK_HRESULT(session->get_ActiveDevice(&activeDevice));
        if (!activeDevice)
            return;
        struct Property {
            const char* label;
            HRESULT (spokes3g::ICOMDevice::*getter)(plat::BSTR*);
        } const properties[] = {{"product name: ", &spokes3g::ICOMDevice::get_ProductName},
                                {"internal name: ", &spokes3g::ICOMDevice::get_InternalName},
                                {"manufacturer name: ", &spokes3g::ICOMDevice::get_ManufacturerName},
                                {"serial number: ", &spokes3g::ICOMDevice::get_SerialNumber}};
        for (const Property& property : properties) {
            plat::BSTR value = nullptr;
            const HRESULT hr = (activeDevice->*property.getter)(&value);
            std::string text;
            try {
                // The string is converted before the result is checked and freed on every path,
                // also when conversion throws, so a failing getter leaves nothing allocated.
                text = utf8Of(value);
            } catch (...) {
                plat::SysFreeString(value);
                throw;
            }
            plat::SysFreeString(value);
            KMT_CHECK_HRESULT(hr);
            std::ostringstream line;
            line << property.label << text << "\n";
            std::fputs(line.str().c_str(), stdout);
            std::fflush(stdout);
        }
        // The previous host command is replaced only after all four names were read.
        if (hostCommand) {
            hostCommand->Release();
            hostCommand = nullptr;
        }
        KMT_CHECK_HRESULT(activeDevice->get_HostCommand(&hostCommand));
    } catch (const std::exception& e) {
        guard.unlock();
        std::fprintf(stderr, "Exception in attach device: %s\n", e.what());
        std::fflush(stderr);
    }
}

// The headset asks to dial: every property of the contact is logged and its Phone, when it is
// printable text, is posted to the phone to dial. The hub always gets S_OK.
HRESULT SessionEventSink::onCallRequested(spokes3g::ICOMCallRequestEventArgs* args) {
    std::lock_guard<std::recursive_mutex> guard(sinkLock);
    // A disconnected sink answers S_OK and does nothing, as it does for missing arguments or a
    // missing contact.
    if (!owner) {
        KMT_LOG(kmt::logPlantronics, 2) << "call request after the device was closed: ignored";
        return S_OK;
    }
    if (!args) {
        KMT_LOG(kmt::logPlantronics, 1) << "call request without arguments: ignored";
        return S_OK;
    }
    kmt::ComRef<spokes3g::ICOMContact> contact;
    if (args->get_Contact(contact.out()) != S_OK || !contact) {
        KMT_LOG(kmt::logPlantronics, 1) << "call request without a contact: ignored";
        return S_OK;
    }
    try {
        std::ostringstream log;
        log << "ICOMCallEventEvents::onCallRequested:";
        struct Text {
            const char* name;
            HRESULT (spokes3g::ICOMContact::*getter)(plat::BSTR*);
        } const texts[] = {{"get_Name", &spokes3g::ICOMContact::get_Name},
                           {"get_FriendlyName", &spokes3g::ICOMContact::get_FriendlyName},
                           {"get_Id", nullptr},
                           {"get_SipUri", &spokes3g::ICOMContact::get_SipUri},
                           {"get_Phone", &spokes3g::ICOMContact::get_Phone},
                           {"get_Email", &spokes3g::ICOMContact::get_Email},
                           {"get_WorkPhone", &spokes3g::ICOMContact::get_WorkPhone},
                           {"get_MobilePhone", &spokes3g::ICOMContact::get_MobilePhone},
                           {"get_HomePhone", &spokes3g::ICOMContact::get_HomePhone}};
        for (const Text& t : texts) {
            // get_Id yields a LONG, not a BSTR, so its entry has no getter and is read here.
            if (!t.getter) {
                plat::LONG id = 0;
                if (contact->get_Id(&id) == S_OK)
                    log << "\n    " << t.name << " = " << id;
                continue;
            }
            plat::BSTR value = nullptr;
            std::string text;
            // Each property is read only for the log; one whose getter fails is left out.
            if (readBstr(&value, (contact.get()->*t.getter)(&value), text) == S_OK)
                log << "\n    " << t.name << " = " << text;
        }
        KMT_LOG(kmt::logPlantronics, 2) << log.str();

        plat::BSTR phoneText = nullptr;
        std::string number;
        // The Phone text is read a second time, and only it is dialled; the dial request is posted
        // to the phone's loop.
        if (readBstr(&phoneText, contact->get_Phone(&phoneText), number) == S_OK) {
            kbrphone::Phone* phone = owner->getPhone();
            // When the owner has no phone, a usable number is dropped without a log line.
            if (!usableNumber(number))
                KMT_LOG(kmt::logPlantronics, 1) << "call request with an unusable number: ignored";
            else if (phone)
                kbrphone::post(phone, new kbrphone::PhoneRequestDialingAction(phone, number));
        }
    } catch (const std::exception& e) {
        KMT_LOG(kmt::logPlantronics, 1) << "Ignoring exception: " << e.what();
    }
    return S_OK;
}

// A headset action on a call. The event is logged whole; accept, terminate, hold and resume act on
// the line of the event's call id, flash is the hook button, mute on and off set the phone's mute,
// and the DTMF keys (digits, * and #) are posted as the phone's buttons. E_FAIL without arguments or
// without a call state, otherwise S_OK.
HRESULT SessionEventSink::onCallStateChanged(spokes3g::ICOMCallEventArgs* args) {
    std::lock_guard<std::recursive_mutex> guard(sinkLock);
    if (!args) {
        KMT_LOG(kmt::logPlantronics, 1) << "call state event without arguments: ignored";
        return plat::E_FAIL;
    }
    plat::LONG callState = 0;
    // Read before logging so that a failed read is still logged before E_FAIL goes back.
    const HRESULT stateResult = args->get_CallState(&callState);
    plat::LONG callId = -1;
    {
        kmt::ComRef<spokes3g::ICOMCall> call;
        plat::LONG id = -1;
        // Read before the try so the log can show it; -1 when the event has no call or no id.
        if (args->get_Call(call.out()) == S_OK && call && call->get_Id(&id) == S_OK)
            callId = id;
    }
    try {
        std::ostringstream log;
        log << "ICOMCallEvent::onCallStateChanged:";
        if (stateResult == S_OK)
            log << "\n    CallState = " << callStateName(callState);
        plat::LONG kind = 0;
        if (args->get_DeviceEventKind(&kind) == S_OK)
            log << "\n    DeviceKind = " << deviceKindName(kind);
        plat::BSTR value = nullptr;
        std::string text;
        if (readBstr(&value, args->get_CallSource(&value), text) == S_OK)
            log << "\n    call_sourcee: " << text;
        if (readBstr(&value, args->get_CallerIdentity(&value), text) == S_OK)
            log << "\n    caller_identiy = " << text;
        if (callId != -1)
            log << "\n    call_id = " << callId;
        // The key name is allocated once and freed on each return path below, since it is used
        // again in the DTMF case.
        plat::BSTR key = plat::SysAllocString(u"DTMFKey");
        const HRESULT keyResult = readBstr(&value, args->GetEventInfo(key, &value), text);
        if (keyResult == S_OK)
            log << "\n    DTMFKey = " << text;
        else
            log << "\n    DTMFKey not available";
        KMT_LOG(kmt::logPlantronics, 2) << log.str();

        if (stateResult != S_OK) {
            plat::SysFreeString(key);
            return plat::E_FAIL;
        }
        if (!owner) {
            plat::SysFreeString(key);
            KMT_LOG(kmt::logPlantronics, 2) << "call state event after the device was closed: ignored";
            return S_OK;
        }
        kbrphone::Phone* phone = owner->getPhone();
        // Looked up only among the pairs this sink created.
        const std::string* line = lineOf(callId);
        switch (callState) {
        case 1: // CallState_AcceptCall
        case 2: // CallState_TerminateCall
        case 3: // CallState_HoldCall
        case 4: // CallState_Resumecall
            if (!line) {
                KMT_LOG(kmt::logPlantronics, 1) << "call state event for unknown call id " << callId << ": ignored";
            } else if (phone) {
                // These phone methods post the action to the loop, so the hub's callback does not
                // wait for the line.
                if (callState == 1)
                    phone->answerIncoming(line->c_str());
                else if (callState == 2)
                    phone->hangup(line->c_str());
                else if (callState == 3)
                    phone->putOnHold(line->c_str());
                else
                    phone->activate(line->c_str());
            }
            break;
        case 5: // CallState_Flash
            // The hook button goes to the owner even when it has no phone.
            owner->hookButton();
            break;
        case 11: // CallState_MuteON
        case 12: // CallState_MuteOFF
            if (phone)
                phone->setMute(callState == 11);
            break;
        case 22: { // CallState_DTMFKey
            plat::BSTR keys = nullptr;
            // The key text is read again here because the logging read already freed its copy.
            if (args->GetEventInfo(key, &keys) == S_OK && phone) {
                const plat::UINT length = plat::SysStringLen(keys);
                for (plat::UINT i = 0; i < length; ++i) {
                    // Digits map to 0-9, '*' to 10 and '#' to 11, other characters are skipped:
                    // "5#" posts button 5, then button 11.
                    const char16_t c = keys[i];
                    int code = -1;
                    if (c >= u'0' && c <= u'9')
                        code = c - u'0';
                    else if (c == u'*')
                        code = 10;
                    else if (c == u'#')
                        code = 11;
                    if (code >= 0)
                        kbrphone::post(phone, new kbrphone::PhoneButtonAction(phone, code));
                }
            }
            plat::SysFreeString(keys);
            break;
        }
        default:
            break;
        }
        plat::SysFreeString(key);
    } catch (const std::exception& e) {
        KMT_LOG(kmt::logPlantronics, 1) << "Ignoring exception: " << e.what();
    }
    return S_OK;
}

// ---- SessionManager

SessionManager::SessionManager(PlantronicsManager* owner_, spokes3g::ICOMSessionManager* sessionManager_)
    : owner(owner_), sessionManager(sessionManager_) {
    // The manager keeps its own reference for the subscription.
    if (sessionManager)
        sessionManager->AddRef();
    const HRESULT hr = kmt::adviseSink(sessionManager, static_cast<spokes3g::ICOMSessionManagerEvents*>(this),
                                       spokes3g::IID_ICOMSessionManagerEvents, &cookie);
    if (hr != S_OK) {
        // A success code other than S_OK still made a subscription, so it is undone before the
        // reference is released and the result thrown.
        if (plat::SUCCEEDED(hr))
            kmt::unadviseSink(sessionManager, spokes3g::IID_ICOMSessionManagerEvents, cookie);
        if (sessionManager)
            sessionManager->Release();
        KMT_CHECK_HRESULT(hr);
    }
    connected = true;
}

SessionManager::~SessionManager() {
    // Unadvises only when disconnect has not already done so.
    if (connected)
        kmt::unadviseSink(sessionManager, spokes3g::IID_ICOMSessionManagerEvents, cookie);
    if (sessionManager)
        sessionManager->Release();
}

void SessionManager::disconnect() {
    // ownerLock is also taken by onDeviceStateChanged, so once disconnect returns no device change
    // is still reaching the owner.
    std::lock_guard<std::mutex> guard(ownerLock);
    owner = nullptr;
    if (connected) {
        connected = false;
        kmt::unadviseSink(sessionManager, spokes3g::IID_ICOMSessionManagerEvents, cookie);
    }
}

// Any device change makes the owner read the active device again.
HRESULT SessionManager::onDeviceStateChanged(plat::IDispatch*) {
    std::lock_guard<std::mutex> guard(ownerLock);
    if (owner)
        owner->deviceChanged();
    return S_OK;
}

// Call states come through the session's sink; the manager's own are not used.
HRESULT SessionManager::onCallStateChanged(plat::IDispatch*) { return S_OK; }

// ---- Call

HRESULT Call::get_Id(plat::LONG* value) {
    // E_POINTER for a null out pointer, as in each getter here.
    if (!value)
        return plat::E_POINTER;
    *value = id;
    return S_OK;
}

HRESULT Call::put_Id(plat::LONG value) {
    id = value;
    return S_OK;
}

// ---- Contact

Contact::Contact(const std::string& name_) {
    // The name is held as a BSTR of the wide form of the UTF-8 text; a failed allocation throws
    // bad_alloc, so a constructed contact has a name.
    const kmt::wstring wide = kmt::fromUtf8(name_);
    name = plat::SysAllocString(wide.c_str());
    if (!name)
        throw std::bad_alloc();
}

Contact::~Contact() {
    // All eight texts are freed, null ones included.
    for (plat::BSTR text : {name, friendlyName, sipUri, phone, email, workPhone, mobilePhone, homePhone})
        plat::SysFreeString(text);
}

HRESULT Contact::get_Id(plat::LONG* value) {
    if (!value)
        return plat::E_POINTER;
    *value = id;
    return S_OK;
}

HRESULT Contact::put_Id(plat::LONG value) {
    id = value;
    return S_OK;
}

// Returns a copy that the caller owns, so the held text stays; a null text yields S_OK with a null
// result. Copying by byte length keeps the exact length, embedded nulls included.
HRESULT Contact::getText(plat::BSTR held, plat::BSTR* out) {
    if (!out)
        return plat::E_POINTER;
    *out = nullptr;
    if (!held)
        return S_OK;
    *out = plat::SysAllocStringByteLen(reinterpret_cast<const char*>(held), plat::SysStringByteLen(held));
    // No exception crosses into the hub: a failed copy is answered with its code.
    return *out ? S_OK : plat::E_OUTOFMEMORY;
}

HRESULT Contact::setText(plat::BSTR& held, plat::BSTR value) {
    if (!value)
        return plat::E_POINTER;
    // Assigning the held string to itself does nothing; freeing it first would free the value too.
    if (value == held)
        return S_OK;
    // The copy is made before the old text is freed, so on out-of-memory the held text stays.
    plat::BSTR copy = plat::SysAllocStringByteLen(reinterpret_cast<const char*>(value), plat::SysStringByteLen(value));
    if (!copy)
        return plat::E_OUTOFMEMORY;
    plat::SysFreeString(held);
    held = copy;
    return S_OK;
}

} // namespace plantronics_device
