// Outgoing calls: the INVITE and its offer, ringing, early media, the answer acknowledged to the Contact
// with the media started, refusals, digest challenges, and hanging up in every phase, each flow ending
// with nothing left of the call.
#include "CallStatistics.h"
#include "CallTestSupport.h"
#include "support/ParamNames.h"

#include <chrono>
#include <thread>

using namespace calltest;

namespace {

// Waits (real time, bounded) for a datagram at a peer.
bool receiveWithin(Peer& peer, Datagram& d, int ms = 2000) {
    // The loop makes ms / 5 polls with a 5 ms sleep after each miss, so the default 2000 gives 400
    // polls; an ms below 5 makes no poll at all and returns false.
    for (int i = 0; i < ms / 5; ++i) {
        if (peer.poll(d))
            return true;
        // The sleep comes only after a failed poll, so a datagram that is already waiting returns
        // at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Each test gets a fresh CallHarness; line, lineId and invite stay empty until dial() runs, so
// answer() and dialog() need dial() first.
struct OutgoingCall : ::testing::Test {
    // Dials 3002 on a new line; the INVITE waits at the proxy peer.
    void dial(const std::string& name = "Desk") {
        // The line's name comes back in the INVITE's X-Brimel-id header, as the first test checks
        // with "Desk".
        line = h.newLine(name);
        lineId = line->getLineId();
        h.dial(lineId, "3002");
        // The INVITE text is kept because every later reply from the far end is built from it, and
        // the CANCEL and Call-ID checks compare against it.
        invite = h.oneAtProxy("INVITE ");
    }
    // The far end answers from the proxy with its contact at the other peer.
    void answer(const std::string& toTag = "rt1") {
        // The Contact names the other peer's port, so the ACK and BYE of the dialog go there and
        // not to the proxy; the SDP points the media at the rtp peer, and the default tag "rt1" is
        // the one the ACK and BYE checks expect.
        h.fromProxy(
            reply(invite, 200, "OK", contactOf(h.other.port), "application/sdp", farSdp(h.rtp.port), toTag));
    }
    // Reads the line's dialog pointer as it stands, which is null when dialling failed before any
    // dialog was made.
    sip::SipInviteDialog* dialog() { return line->dialog; }

    CallHarness h;
    sip::SipLine* line = nullptr;
    std::string lineId;
    std::string invite;
};

TEST_F(OutgoingCall, ConnectsWithTheOfferRingingAckToTheContactMediaBothWaysAndEndsWithBye) {
    dial();
    EXPECT_EQ(firstLine(invite), "INVITE sip:3002@127.0.0.1 SIP/2.0");
    EXPECT_EQ(headerOf(invite, "X-Brimel-id"), "Desk");
    EXPECT_EQ(headerOf(invite, "Content-Type"), "application/sdp");
    EXPECT_EQ(headerOf(invite, "To"), "\"Callee\" <sip:3002@127.0.0.1>");
    EXPECT_EQ(headerOf(invite, "CSeq"), "1 INVITE");
    EXPECT_EQ(headerOf(invite, "Contact"), "<sip:2001@127.0.0.1:" + std::to_string(h.sipPort()) + ">");
    const std::string offer = bodyOf(invite);
    // The offer must carry the RTP and RTCP ports the stream bound at dial time, so they are read
    // from the stream, not fixed.
    rtp::RTPStream& stream = line->rtpSession()->getStream();
    const uint16_t rtpPort = stream.rtpLocalAddress().port();
    EXPECT_NE(offer.find("c=IN IP4 127.0.0.1\r\n"), std::string::npos) << offer;
    EXPECT_NE(offer.find("m=audio " + std::to_string(rtpPort) + " RTP/AVP 8 101\r\n"), std::string::npos);
    EXPECT_NE(offer.find("a=rtcp:" + std::to_string(stream.rtcpLocalAddress().port()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(
        offer.find(
            "a=sendrecv\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-11"),
        std::string::npos);
    EXPECT_EQ(h.phone.getActiveLine(), line) << "the first dialling line becomes the active line";
    // statesOf lists every state reported for the line in order; at this point dialling alone has
    // given one entry.
    EXPECT_EQ(h.statesOf(lineId), std::vector<int>{1});

    // The 100 passes empty contact, content type, body and tag; it adds no state, since the
    // reports below hold only 1, 2 and 6.
    h.fromProxy(reply(invite, 100, "Trying", "", "", "", ""));
    h.fromProxy(reply(invite, 180, "Ringing"));
    EXPECT_EQ(dialog()->callState, sip::SipInviteDialog::callRinging);
    answer();
    // The 2xx ACK is sent to the answer's Contact, so its request URI carries the other peer's
    // port.
    const std::string ack = h.oneAtOther("ACK ");
    EXPECT_EQ(firstLine(ack), "ACK sip:3002@127.0.0.1:" + std::to_string(h.other.port) + " SIP/2.0");
    EXPECT_EQ(headerOf(ack, "CSeq"), "1 ACK");
    EXPECT_EQ(paramOf(headerOf(ack, "To"), "tag"), "rt1");
    EXPECT_TRUE(h.proxyReceived.empty()) << "nothing more went to the proxy";
    // Each report is "state/flag"; the flag reads 1 while the line holds the audio and 0 after
    // hang-up or hold, as "8/0" below and "2/0" in the hold test show.
    EXPECT_EQ(h.reportsOf(lineId), (std::vector<std::string>{"1/1", "2/1", "6/1"}));
    EXPECT_TRUE(line->isTransportChannelActive());
    EXPECT_EQ(h.phone.getActiveChannel(), line->transportChannel());

    // The media runs towards the answer's address, both ways, on the call's receive thread.
    ASSERT_TRUE(stream.isRunning());
    // The receive thread's registration may be starting the real-time watchdog, which is counted as
    // one of the call's threads until it has named itself.
    EXPECT_EQ(h.settledCounts({SIZE_MAX, h.baseline.threads + 1}).threads, h.baseline.threads + 1);
    // GE rather than EQ because the harness may hold descriptors of its own beyond the baseline.
    EXPECT_GE(h.counts().files, h.baseline.files + 2) << "the call's RTP and RTCP sockets";
    EXPECT_EQ(stream.remoteRtpAddress(), h.rtp.address());
    // One frame of 160 silent samples; as PCMA takes one byte per sample, the packet is a 12-byte
    // RTP header plus 160 bytes, which gives the 172 checked below.
    int16_t samples[160] = {};
    line->rtpSession()->putFrame(0, samples, 160);
    Datagram packet;
    ASSERT_TRUE(receiveWithin(h.rtp, packet));
    EXPECT_EQ(packet.text.size(), 172u);
    // The low seven bits of the second RTP byte are the payload type; 8 is PCMA as the offer maps
    // it.
    EXPECT_EQ(packet.text[1] & 0x7f, 8) << "PCMA";
    // Two packets from SSRC 0xfeed with sequence 100 and 101 and timestamps 160 apart: the
    // receiver expects 101 - 100 + 1 = 2 and loses none.
    h.rtp.sendTo(rtpPort, rtpPacket(100, 16000, 0xfeed));
    h.rtp.sendTo(rtpPort, rtpPacket(101, 16160, 0xfeed));
    h.receivedWithin(*line->rtpSession(), 2);
    const kbrphone::CallStatistics statistics = kbrphone::readCallStatistics(*line->rtpSession());
    EXPECT_EQ(statistics.remoteSsrc, 0xfeedu) << "the default reader reads the call's own session";
    EXPECT_EQ(statistics.expected, 2);
    EXPECT_EQ(statistics.lost, 0);

    // Hanging up sends BYE to the contact; its 200 ends the dialog at once.
    h.post(lineId, &kbrphone::Line::hangup);
    // The BYE goes to the contact with CSeq 2, one past the INVITE's 1, and carries the far end's
    // tag.
    const std::string bye = h.oneAtOther("BYE ");
    EXPECT_EQ(headerOf(bye, "CSeq"), "2 BYE");
    EXPECT_EQ(paramOf(headerOf(bye, "To"), "tag"), "rt1");
    // The line is gone as soon as the BYE is sent; the dialog stays until the BYE's 200 arrives
    // below.
    EXPECT_EQ(h.reportsOf(lineId).back(), "8/0");
    EXPECT_EQ(h.phone.lineCount(), 0u);
    h.fromOther(reply(bye, 200, "OK"));
    EXPECT_EQ(h.endPoint.dialogCount(), 0u);
    h.expectAllReleased();
}

// A second 200 is acknowledged again and adds no state, so the list stays {1, 6}.
TEST_F(OutgoingCall, ARetransmitted200IsAcknowledgedAgainAndAFarEndByeEndsWithState7) {
    dial();
    answer();
    h.oneAtOther("ACK ");
    // The far end did not see our ACK and sends its 200 again.
    answer();
    h.oneAtOther("ACK ");
    EXPECT_EQ(h.statesOf(lineId), (std::vector<int>{1, 6}));

    // The far end's BYE swaps the tags: its From tag is our To tag rt1, and its To tag is the From
    // tag of our INVITE.
    FarRequest bye;
    bye.method = "BYE";
    bye.callId = headerOf(invite, "Call-ID");
    bye.cseq = 7;
    bye.fromTag = "rt1";
    bye.toTag = paramOf(headerOf(invite, "From"), "tag");
    h.fromOther(farRequest(bye, h.other.port));
    EXPECT_EQ(firstLine(h.oneAtOther("SIP/2.0 200")), "SIP/2.0 200 OK");
    EXPECT_EQ(h.statesOf(lineId).back(), 7);
    // The line remains, with state 7, while its media has already stopped.
    EXPECT_FALSE(line->rtpSession()->getStream().isRunning()) << "the media stops at the BYE";
    // The end tone plays, then the user hangs up: nothing more is sent.
    h.post(lineId, &kbrphone::Line::toneFinished);
    // After the end tone the state is 9; the hang-up then sends nothing, because the far end's BYE
    // already ended the dialog.
    EXPECT_EQ(h.statesOf(lineId).back(), 9);
    h.post(lineId, &kbrphone::Line::hangup);
    EXPECT_TRUE(h.otherReceived.empty());
    EXPECT_TRUE(h.proxyReceived.empty());
    h.expectAllReleased();
}

// A status code and reason for the final refusal, with the state the line is expected to report
// for it.
struct Refusal {
    int code;
    const char* reason;
    int lineState;
};

class RefusedOutgoingCall : public OutgoingCall, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedOutgoingCall, GivesItsToneStateAndTheDialogGoesAfterTheLineHangsUp) {
    const Refusal& r = GetParam();
    dial();
    h.fromProxy(reply(invite, r.code, r.reason));
    // A non-2xx final response is acknowledged to the proxy with the INVITE's own request URI,
    // unlike the 2xx ACK, which goes to the contact.
    EXPECT_EQ(firstLine(h.oneAtProxy("ACK ")), "ACK sip:3002@127.0.0.1 SIP/2.0")
        << "the failure is acknowledged";
    EXPECT_EQ(h.statesOf(lineId).back(), r.lineState);
    EXPECT_EQ(dialog()->callState, sip::SipInviteDialog::callDisconnected);
    EXPECT_EQ(h.phone.getActiveChannel(), nullptr);
    h.post(lineId, &kbrphone::Line::toneFinished);
    h.post(lineId, &kbrphone::Line::hangup);
    // The full sequence: dialling, the refusal's state, 9 after the tone, 8 after the hang-up.
    EXPECT_EQ(h.statesOf(lineId), (std::vector<int>{1, r.lineState, 9, 8}));
    EXPECT_TRUE(h.proxyReceived.empty());
    h.expectAllReleased();
}

// The 486, 480 and 600 cases expect state 3, and the 404, 503 and 302 cases expect 11; each test
// is named from its status code.
INSTANTIATE_TEST_SUITE_P(Codes, RefusedOutgoingCall,
                         ::testing::Values(Refusal{486, "Busy Here", 3},
                                           Refusal{480, "Temporarily Unavailable", 3},
                                           Refusal{600, "Busy Everywhere", 3}, Refusal{404, "Not Found", 11},
                                           Refusal{503, "Service Unavailable", 11},
                                           Refusal{302, "Moved", 11}),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return paramnames::code(info.param.code); });

// The status code of the challenge, the header that carries it and the header the next INVITE must
// answer it in.
struct Challenge {
    int code;
    const char* challengeHeader;
    const char* answerHeader;
};

class ChallengedCall : public OutgoingCall, public ::testing::WithParamInterface<Challenge> {};

TEST_P(ChallengedCall, IsAnsweredWithCredentialsUpToTheFourthAttemptAndTheFourthChallengeEndsTheCall) {
    const Challenge& c = GetParam();
    dial();
    // Each challenge replies to the newest INVITE; for attempt 3 the challenge carries nonce "n3"
    // and the new INVITE must have CSeq "3 INVITE" and nonce="n3".
    std::string request = invite;
    for (int attempt = 2; attempt <= 4; ++attempt) {
        h.fromProxy(reply(request, c.code, "Unauthorized",
                          std::string(c.challengeHeader) + ": Digest realm=\"pbx\", nonce=\"n" +
                              std::to_string(attempt) + "\", opaque=\"op\"\r\n"));
        // Every challenge is a final response, so it is acknowledged at the proxy before the new
        // INVITE goes out.
        h.oneAtProxy("ACK ");
        request = h.oneAtProxy("INVITE ");
        ASSERT_FALSE(request.empty()) << "attempt " << attempt;
        EXPECT_EQ(headerOf(request, "CSeq"), std::to_string(attempt) + " INVITE");
        const std::string credentials = headerOf(request, c.answerHeader);
        EXPECT_NE(credentials.find("username=\"auth2001\""), std::string::npos) << credentials;
        EXPECT_NE(credentials.find("nonce=\"n" + std::to_string(attempt) + "\""), std::string::npos);
        EXPECT_NE(credentials.find("uri=\"sip:3002@127.0.0.1\""), std::string::npos);
        // Every retry stays in the same call, so its Call-ID matches the first INVITE.
        EXPECT_EQ(headerOf(request, "Call-ID"), headerOf(invite, "Call-ID"));
        EXPECT_NE(bodyOf(request).find("a=sendrecv"), std::string::npos) << "the same offer";
    }
    // Three answered challenges bring the request's attempt counter to 4.
    EXPECT_EQ(dialog()->inviteRequest->attempt, 4);
    // This fourth challenge, with nonce n5 and no opaque, gets only its ACK, and the states go
    // straight from 1 to 11.
    h.fromProxy(reply(request, c.code, "Unauthorized",
                      std::string(c.challengeHeader) + ": Digest realm=\"pbx\", nonce=\"n5\"\r\n"));
    h.oneAtProxy("ACK ");
    EXPECT_TRUE(h.take(h.proxyReceived, "INVITE ").empty()) << "a fourth challenge is not answered";
    EXPECT_EQ(h.statesOf(lineId), (std::vector<int>{1, 11})) << "the call fails instead of dialling on";
    // The user gives up: nothing is left to cancel.
    h.post(lineId, &kbrphone::Line::hangup);
    // Time moves on, so a CANCEL that was waiting for a retransmission, as in the hang-up tests
    // below, would show; none is expected.
    h.advance(600, 50);
    EXPECT_TRUE(h.take(h.proxyReceived, "CANCEL ").empty());
    h.expectAllReleased();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChallengedCall,
                         ::testing::Values(Challenge{401, "WWW-Authenticate", "Authorization"},
                                           Challenge{407, "Proxy-Authenticate", "Proxy-Authorization"}),
                         [](const ::testing::TestParamInfo<Challenge>& info) { return paramnames::code(info.param.code); });

TEST_F(OutgoingCall, AChallengeThatCannotBeAnsweredEndsTheCallWithoutAnotherInvite) {
    dial();
    // The nonce holds a backslash-escaped quote, a challenge this test expects to end the call
    // with state 11 and no new INVITE.
    h.fromProxy(reply(invite, 407, "Proxy Authentication Required",
                      "Proxy-Authenticate: Digest realm=\"pbx\", nonce=\"a\\\"b\"\r\n"));
    h.oneAtProxy("ACK ");
    EXPECT_TRUE(h.take(h.proxyReceived, "INVITE ").empty());
    EXPECT_EQ(h.statesOf(lineId).back(), 11);
    h.post(lineId, &kbrphone::Line::hangup);
    h.expectAllReleased();
}

struct EarlyMedia {
    int code;
    const char* reason;
};

class EarlyMediaCall : public OutgoingCall, public ::testing::WithParamInterface<EarlyMedia> {};

TEST_P(EarlyMediaCall, StartsOnAProvisionalResponseWithSdp) {
    const EarlyMedia& e = GetParam();
    dial();
    // A provisional response with SDP starts the stream towards the rtp peer before any answer.
    h.fromProxy(reply(invite, e.code, e.reason, "", "application/sdp", farSdp(h.rtp.port)));
    rtp::RTPStream& stream = line->rtpSession()->getStream();
    EXPECT_TRUE(stream.isRunning());
    EXPECT_EQ(stream.remoteRtpAddress(), h.rtp.address());
    EXPECT_TRUE(line->isTransportChannelActive()) << "early media opens the transport";
    EXPECT_EQ(h.phone.getActiveChannel(), line->transportChannel());
    // A 180 gives state 2 and a 183 leaves the state at 1, so early media alone adds no state.
    const int expectedRinging = e.code == 180 ? 2 : 1;
    EXPECT_EQ(h.statesOf(lineId).back(), expectedRinging) << "no state of its own";
    // A later 180 still rings; the answer connects.
    h.fromProxy(reply(invite, 180, "Ringing"));
    // In the 180 case this second 180 adds no second 2, so both cases end with {1, 2}.
    EXPECT_EQ(h.statesOf(lineId), (std::vector<int>{1, 2}));
    answer();
    EXPECT_EQ(h.statesOf(lineId).back(), 6);
    h.post(lineId, &kbrphone::Line::hangup);
    h.fromOther(reply(h.oneAtOther("BYE "), 200, "OK"));
    h.expectAllReleased();
}

INSTANTIATE_TEST_SUITE_P(Codes, EarlyMediaCall,
                         ::testing::Values(EarlyMedia{183, "Session Progress"}, EarlyMedia{180, "Ringing"}),
                         [](const ::testing::TestParamInfo<EarlyMedia>& info) { return paramnames::code(info.param.code); });

TEST_F(OutgoingCall, AProvisionalResponseWithUnusableSdpIsLoggedAndTheCallGoesOn) {
    dial();
    // Emptying the capture first makes the check below look only at the log of this one reply.
    LogCapture::instance().take();
    // An IPv6 connection line cannot be read; a PCMU-only answer holds no usable audio.
    h.fromProxy(reply(invite, 183, "Session Progress", "", "application/sdp",
                      "v=0\r\nc=IN IP6 ::1\r\nm=audio 4000 RTP/AVP 8\r\n"));
    EXPECT_TRUE(
        LogCapture::instance().contains(LogCapture::instance().take(), "error: unsuported network protocol"));
    // farSdp takes the port, direction, address, format list and rtpmap lines; this answer offers
    // only payload 0.
    h.fromProxy(reply(invite, 183, "Session Progress", "", "application/sdp",
                      farSdp(h.rtp.port, "sendrecv", "127.0.0.1", "0", "a=rtpmap:0 PCMU/8000\r\n")));
    // Neither provisional SDP could be used, so no media runs and no transport opens.
    EXPECT_FALSE(line->rtpSession()->getStream().isRunning());
    EXPECT_FALSE(line->isTransportChannelActive());
    // The loop is still there and the call connects.
    answer();
    h.oneAtOther("ACK ");
    EXPECT_EQ(h.statesOf(lineId), (std::vector<int>{1, 6}));
    EXPECT_TRUE(line->rtpSession()->getStream().isRunning());
    h.post(lineId, &kbrphone::Line::hangup);
    h.fromOther(reply(h.oneAtOther("BYE "), 200, "OK"));
    h.expectAllReleased();
}

TEST_F(OutgoingCall, AnAnswerWithBadSdpConnectsWithoutMedia) {
    dial();
    // The answer's body is only an IPv6 connection line: the call still reaches state 6, but its
    // stream never starts.
    h.fromProxy(reply(invite, 200, "OK", contactOf(h.other.port), "application/sdp", "c=IN IP6 ::1\r\n"));
    h.oneAtOther("ACK ");
    EXPECT_EQ(h.statesOf(lineId).back(), 6);
    EXPECT_FALSE(line->rtpSession()->getStream().isRunning());
    h.post(lineId, &kbrphone::Line::hangup);
    h.fromOther(reply(h.oneAtOther("BYE "), 200, "OK"));
    h.expectAllReleased();
}

// Answers with the codec we offered, named or not, connect with media towards the answer; an answer
// with none of our codecs is acknowledged and ended at once, and the line shows the failure.
struct AnswerSdp {
    // name labels the test through ByName, formats fills the m= line, rtpmaps adds attribute
    // lines, and media says whether the call should run with media.
    const char* name;
    std::string formats;
    std::string rtpmaps;
    bool media;
};

class AnswerCodecs : public OutgoingCall, public ::testing::WithParamInterface<AnswerSdp> {};

TEST_P(AnswerCodecs, DecideBetweenACallWithMediaAndNone) {
    const AnswerSdp& p = GetParam();
    dial();
    h.fromProxy(reply(invite, 200, "OK", contactOf(h.other.port), "application/sdp",
                      farSdp(h.rtp.port, "sendrecv", "127.0.0.1", p.formats, p.rtpmaps)));
    h.oneAtOther("ACK ");
    if (p.media) {
        EXPECT_EQ(h.statesOf(lineId).back(), 6);
        EXPECT_TRUE(line->rtpSession()->getStream().isRunning());
        EXPECT_EQ(line->rtpSession()->getStream().remoteRtpAddress(), h.rtp.address());
        // After the ACK nothing more goes to the contact for a usable answer, so no BYE was sent
        // on its own.
        EXPECT_TRUE(h.otherReceived.empty());
        h.post(lineId, &kbrphone::Line::hangup);
    } else {
        // The line goes from dialling to the failure state and never reports the connected state.
        EXPECT_EQ(h.statesOf(lineId), (std::vector<int>{1, 11})) << "the failure, never connected";
        EXPECT_FALSE(line->rtpSession()->getStream().isRunning());
        EXPECT_EQ(dialog()->callState, sip::SipInviteDialog::callDisconnected);
        h.post(lineId, &kbrphone::Line::hangup);
    }
    h.fromOther(reply(h.oneAtOther("BYE "), 200, "OK"));
    h.expectAllReleased();
}

// PCMA as payload 8 connects with its rtpmap or without it, but payload 8 named opus does not;
// PCMU alone or telephone-event alone hold none of the offered audio.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerCodecs,
    ::testing::Values(
        AnswerSdp{"PcmaWithRtpmap", "8 101", "a=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n", true},
        AnswerSdp{"LinphonePcmaWithoutRtpmap", "8 101", "a=rtpmap:101 telephone-event/8000\r\n", true},
        AnswerSdp{"PcmaAlone", "8", "", true},
        AnswerSdp{"PcmuOnly", "0 101", "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n", false},
        AnswerSdp{"TelephoneEventOnly", "101", "a=rtpmap:101 telephone-event/8000\r\n", false},
        AnswerSdp{"PcmaRenamed", "8", "a=rtpmap:8 opus/48000\r\n", false}),
    paramnames::ByName());

// ---- hanging up during set-up

TEST_F(OutgoingCall, HangUpBeforeAnyResponseSendsTheCancelInPlaceOfTheNextRetransmission) {
    // The INVITE's send time is kept to check that the CANCEL waits for the next retransmission,
    // at least 450 ms later.
    dial();
    const int64_t sentAt = h.now();
    h.post(lineId, &kbrphone::Line::hangup);
    EXPECT_TRUE(h.proxyReceived.empty()) << "nothing at once";
    EXPECT_EQ(h.phone.lineCount(), 0u) << "the line has gone";
    EXPECT_EQ(h.statesOf(lineId), (std::vector<int>{1, 8}));
    // Advances the harness clock until advanceUntil reports success, then the CANCEL must be the
    // one message at the proxy.
    ASSERT_TRUE(h.advanceUntil(1, 2000, 10));
    const std::string cancel = h.oneAtProxy("CANCEL ");
    EXPECT_GE(h.now() - sentAt, 450);
    EXPECT_EQ(firstLine(cancel), "CANCEL sip:3002@127.0.0.1 SIP/2.0");
    EXPECT_EQ(headerOf(cancel, "CSeq"), "1 CANCEL");
    // The CANCEL reuses the INVITE's Via branch and CSeq number 1, so it matches the INVITE's
    // transaction.
    EXPECT_EQ(paramOf(headerOf(cancel, "Via"), "branch"), paramOf(headerOf(invite, "Via"), "branch"));
    h.fromProxy(reply(cancel, 200, "OK"));
    h.fromProxy(reply(invite, 487, "Request Terminated"));
    h.oneAtProxy("ACK ");
    // The 487 is acknowledged, but the line is already gone, so nothing new is reported.
    EXPECT_EQ(h.statesOf(lineId), (std::vector<int>{1, 8})) << "the 487 is not reported";
    h.expectAllReleased();
}

TEST_F(OutgoingCall, HangUpBeforeAnyResponseSendsTheCancelOnTheFirstProvisionalResponse) {
    dial();
    h.post(lineId, &kbrphone::Line::hangup);
    // A provisional response after the hang-up sends the waiting CANCEL at once, without waiting
    // for the retransmission time.
    h.fromProxy(reply(invite, 180, "Ringing"));
    EXPECT_EQ(headerOf(h.oneAtProxy("CANCEL "), "CSeq"), "1 CANCEL");
    EXPECT_EQ(h.statesOf(lineId), (std::vector<int>{1, 8})) << "the 180 reaches no line";
    h.fromProxy(reply(invite, 487, "Request Terminated"));
    h.oneAtProxy("ACK ");
    h.expectAllReleased();
}

TEST_F(OutgoingCall, HangUpWhileRingingSendsTheCancelAtOnce) {
    dial();
    h.fromProxy(reply(invite, 180, "Ringing"));
    // Once the call is ringing, the CANCEL goes out as soon as the hang-up runs.
    h.post(lineId, &kbrphone::Line::hangup);
    EXPECT_EQ(headerOf(h.oneAtProxy("CANCEL "), "CSeq"), "1 CANCEL");
    EXPECT_EQ(h.statesOf(lineId), (std::vector<int>{1, 2, 8}));
    h.fromProxy(reply(invite, 487, "Request Terminated"));
    h.oneAtProxy("ACK ");
    h.expectAllReleased();
}

TEST_F(OutgoingCall, ACancelledCallWhoseCancelIsNeverAnsweredStillGoes) {
    dial();
    h.fromProxy(reply(invite, 180, "Ringing"));
    h.post(lineId, &kbrphone::Line::hangup);
    h.oneAtProxy("CANCEL ");
    // No 487 ever comes.
    h.expectAllReleased();
}

// An answer that crosses the CANCEL is still acknowledged and then ended with a BYE (CSeq 2) to
// its contact, and the states stay {1, 2, 8}.
TEST_F(OutgoingCall, AnAnswerThatCrossesTheHangUpIsAcknowledgedAndEndedWithBye) {
    dial();
    h.fromProxy(reply(invite, 180, "Ringing"));
    h.post(lineId, &kbrphone::Line::hangup);
    h.oneAtProxy("CANCEL ");
    answer();
    h.oneAtOther("ACK ");
    const std::string bye = h.oneAtOther("BYE ");
    EXPECT_EQ(headerOf(bye, "CSeq"), "2 BYE");
    EXPECT_EQ(h.statesOf(lineId), (std::vector<int>{1, 2, 8}));
    h.fromOther(reply(bye, 200, "OK"));
    h.expectAllReleased();
}

// ---- the line's own edge cases

TEST_F(OutgoingCall, DialWithoutProxyFailsWithState11) {
    // With no proxy installed before the line is made, dialling fails at once, with state 11 and
    // no dialog.
    h.endPoint.installProxy(nullptr);
    sip::SipLine* noProxy = h.newLine();
    const std::string id = noProxy->getLineId();
    h.dial(id, "3002");
    EXPECT_EQ(h.statesOf(id), std::vector<int>{11});
    EXPECT_EQ(noProxy->dialog, nullptr);
    EXPECT_NE(noProxy->getTone(), nullptr) << "the congestion tone plays";
    EXPECT_TRUE(h.proxyReceived.empty());
    h.post(id, &kbrphone::Line::toneFinished);
    h.post(id, &kbrphone::Line::hangup);
    // Tone end and hang-up add 9 and then 8 after the failure, with no dialog to end.
    EXPECT_EQ(h.statesOf(id), (std::vector<int>{11, 9, 8}));
    h.expectAllReleased();
}

TEST_F(OutgoingCall, CommandsThatDoNotFitARingingCallChangeNothingButHoldReleasesTheAudio) {
    dial();
    // A second dial on a line that is already calling sends nothing and changes no state.
    h.dial(lineId, "4004");
    EXPECT_TRUE(h.proxyReceived.empty()) << "a second dial on a calling line sends nothing";
    h.fromProxy(reply(invite, 180, "Ringing"));
    // The ring request is for offered calls, the tone end for end tones, transfers for connected calls.
    h.post(lineId, &kbrphone::Line::setRinging);
    h.post(lineId, &kbrphone::Line::toneFinished);
    h.post(lineId, &kbrphone::Line::blindTransfer, "4004");
    EXPECT_TRUE(h.proxyReceived.empty());
    EXPECT_EQ(h.statesOf(lineId), (std::vector<int>{1, 2}));
    // Holding a ringing call sends no re-INVITE but releases the audio and reports the line inactive.
    h.post(lineId, &kbrphone::Line::putOnHold);
    EXPECT_TRUE(h.proxyReceived.empty());
    EXPECT_EQ(h.reportsOf(lineId).back(), "2/0");
    EXPECT_EQ(h.phone.getActiveLine(), nullptr);
    h.post(lineId, &kbrphone::Line::hangup);
    // The hang-up still cancels the held, ringing INVITE.
    h.oneAtProxy("CANCEL ");
    h.fromProxy(reply(invite, 487, "Request Terminated"));
    h.expectAllReleased();
}

// A line that never dialled has no remote name and no transport channel, and its hang-up reports
// only state 8.
TEST_F(OutgoingCall, HangUpOfALineWithoutCallDeletesIt) {
    sip::SipLine* idle = h.newLine("Spare");
    const std::string id = idle->getLineId();
    EXPECT_EQ(idle->remoteName(), "");
    EXPECT_EQ(idle->transportChannel(), nullptr);
    EXPECT_FALSE(idle->isInternal());
    h.post(id, &kbrphone::Line::hangup);
    EXPECT_EQ(h.statesOf(id), std::vector<int>{8});
    h.expectAllReleased();
}

} // namespace
