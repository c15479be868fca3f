/*
 * Exercises a session's settings, its handles, its error texts and the process-wide registry that
 * routes engine notifications to the session owning a handle. A recording subclass shows what was
 * delivered, and a connection factory registered at load time provides a service that reports its
 * port through a global and fails on demand. No test here starts a server. The registry outlives
 * each test: some tests compare its size before and after, while those that expect fixed positions
 * such as 1 or 3 need it empty when they begin, so a session that leaves entries behind can upset
 * a later test.
 */
#include "tessel/inet/session.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tessel/platform/inet/handles.hpp"
#include "tessel/runtime/registry.hpp"

namespace tessel {
namespace {

namespace inet = platform::inet;

// A session that opens its registry to the tests and records every notification it gets.
class RecordingSession : public CSession {
  public:
    using CSession::__DelStatus;
    using CSession::__DelStatusObject;
    using CSession::__GetStatusContext;
    using CSession::__SetStatus;
    using CSession::__SetStatusObject;
    using CSession::CSession;

    // The text is held in an owning string because the view handed to InternetStatus need not
    // outlive that call.
    struct Seen {
        std::uint32_t context;
        std::uint32_t code;
        std::string information;
    };
    std::vector<Seen> seen;
    // Replaces the session's own handling: nothing is forwarded to CSession and the fourth
    // argument is dropped. Entries are appended in order of arrival, so seen.back() is the latest.
    Value InternetStatus(std::uint32_t context, std::uint32_t code, std::string_view information,
                         std::uint32_t) override {
        seen.push_back({context, code, std::string(information)});
        return Value();
    }
    // Searches only what arrived since the last seen.clear(), so a test clears first when it wants
    // the effect of a single call.
    bool Heard(std::uint32_t code) const {
        for (const Seen& s : seen)
            if (s.code == code) return true;
        return false;
    }
};

// A service of the tests' own: its connections record the port they were given, and fail
// without any error number while `g_refuse` is set.
constexpr std::uint32_t kTestService = 99;
// Written by every Start, a refused one included, and not reset between tests. Read it straight
// after the connect it belongs to.
std::uint16_t g_connected_port = 0;
// Shared by all connections of the test service, so a test that sets it must clear it again before
// another one connects.
bool g_refuse = false;
class TestConnection : public platform::inet_detail::ConnectionObject {
  public:
    // The port is recorded before the refusal is decided. Fail(0) makes the start fail while
    // giving zero as the error number, the case in which the session has to supply a number
    // itself.
    bool Start() override {
        g_connected_port = port;
        if (!g_refuse) return true;
        return platform::inet_detail::Fail(0);
    }
};
// The initialiser of this constant does the registering, so the service is known before the first
// test runs. The value itself is not used.
const bool kTestServiceRegistered = [] {
    platform::inet_detail::RegisterConnectionFactory(
        kTestService, []() -> std::shared_ptr<platform::inet_detail::ConnectionObject> {
            return std::make_shared<TestConnection>();
        });
    return true;
}();

TEST(Session, ConstructionDefaults) {
    CSession plain;
    EXPECT_EQ(plain.cAgent, "Tessel Internet Client");
    // A port of 0 is only the stored number. Whether construction gave one is kept apart in
    // lPortGiven, which decides later if a connect passes the port on.
    EXPECT_FALSE(plain.lPortGiven);
    EXPECT_EQ(plain.Port(), 0);
    EXPECT_TRUE(plain.lStatusReport);
    EXPECT_EQ(plain.AccessType(), inet::kAccessDirect);
    EXPECT_EQ(plain.OpenFlags(), 0u);
    EXPECT_FALSE(plain.Connected());

    CSession given(Value("Agent"), Value(2121), Value(false));
    EXPECT_EQ(given.cAgent, "Agent");
    EXPECT_TRUE(given.lPortGiven);
    EXPECT_EQ(given.Port(), 2121);
    EXPECT_FALSE(given.lStatusReport);
    // Setters take their own kind only.
    EXPECT_EQ(given.Port(Value("80")), 2121);
    // A setter returns the setting in force after the call, so an unchanged result shows that a
    // wrong kind was ignored and not converted: the string "80" leaves 2121, and the number 5
    // leaves the host empty.
    EXPECT_EQ(given.RemoteHost(Value(5)), "");
    EXPECT_EQ(given.AccessType(Value(true)), inet::kAccessDirect);
}

TEST(Session, TlsSettingsTakeTheirOwnKindOnly) {
    CSession session;
    EXPECT_EQ(session.TlsMode(), 0);
    EXPECT_TRUE(session.TlsVerify());
    EXPECT_EQ(session.TlsMode(Value(2)), 2);
    // A number outside the accepted modes is ignored just like a wrong kind: once 2 is set, both 3
    // and the string "1" leave it at 2.
    EXPECT_EQ(session.TlsMode(Value(3)), 2);
    EXPECT_EQ(session.TlsMode(Value("1")), 2);
    EXPECT_FALSE(session.TlsVerify(Value(false)));
    // The number 1 does not count as true, so verification stays as the line before set it.
    EXPECT_FALSE(session.TlsVerify(Value(1)));
    EXPECT_EQ(session.TlsCaFile(Value("/tmp/ca.pem")), "/tmp/ca.pem");
    EXPECT_EQ(session.TlsCaFile(Value(7)), "/tmp/ca.pem");
    EXPECT_EQ(session.TlsCaFolder(Value("/tmp/certs")), "/tmp/certs");
    const ObjectPtr late = CreateInstance(Symbol("CSession"), {});
    IVarPut(late, Symbol("TlsCaFile"), Value("/tmp/late.pem"));
    EXPECT_EQ(IVarGet(late, Symbol("TlsCaFile")), Value("/tmp/late.pem"));
}

TEST(Session, OpenOnceAndBuildsTheBypassList) {
    RecordingSession session;
    platform::SetInternetLastError(12345);  // a success leaves the last error alone
    ASSERT_TRUE(session.Open());
    const InternetHandle first = session.Handle();
    EXPECT_NE(first, platform::kNoInternetHandle);
    // A second Open succeeds without opening anything: the handle stays the same and the proxy
    // given here is dropped, which the empty Proxy() shows.
    EXPECT_TRUE(session.Open(Value(), Value("proxy.test:3128")));
    EXPECT_EQ(session.Handle(), first);
    EXPECT_EQ(session.Proxy(), "");
    // The open's own response: no error, and "Error " with the last error for want of a text.
    EXPECT_EQ(session.Error(), 0u);
    ASSERT_FALSE(session.seen.empty());
    EXPECT_EQ(session.seen.back().code, inet::kStatusResponseReceived);
    EXPECT_EQ(session.seen.back().information, "Error 12345");

    CSession proxied;
    ASSERT_TRUE(proxied.Open(Value(), Value("proxy.test:3128"),
                             Value(Array{Value("local"), Value(""), Value(5), Value("intra")})));
    EXPECT_EQ(proxied.Proxy(), "proxy.test:3128");
    // Only the non-empty strings of the array are joined, with one space between them: "local",
    // "", 5, "intra" gives "local intra".
    EXPECT_EQ(proxied.ProxyBypass(), "local intra");
    // Giving a proxy moved the access type on from its default, direct.
    EXPECT_EQ(proxied.AccessType(), inet::kAccessProxy);

    CSession preconfigured;
    // An access type chosen before Open is kept although a proxy is given, and a bypass argument
    // that is not an array leaves the earlier list alone.
    preconfigured.AccessType(Value(0));
    preconfigured.ProxyBypass(Value("kept"));
    ASSERT_TRUE(preconfigured.Open(Value(), Value("proxy.test:3128"), Value("not an array")));
    EXPECT_EQ(preconfigured.AccessType(), inet::kAccessPreconfig);
    EXPECT_EQ(preconfigured.ProxyBypass(), "kept");
}

TEST(Session, PortIsPassedOnlyWhenConstructionGaveOne) {
    CSession without_port;
    // The setter changes the number but not lPortGiven, so 4321 does not reach the connection.
    without_port.Port(Value(4321));
    ASSERT_TRUE(without_port.ConnectRemote(Value("server.test"), kTestService, 0, 0));
    EXPECT_EQ(g_connected_port, inet::kDefaultHttpPort);  // the service's default

    CSession with_port(Value(), Value(4321));
    ASSERT_TRUE(with_port.ConnectRemote(Value("server.test"), kTestService, 0, 0));
    EXPECT_EQ(g_connected_port, 4321);
    const InternetHandle connection = with_port.ConnectHandle();
    // Connected already: the connection stays and the call succeeds.
    EXPECT_TRUE(with_port.ConnectRemote(Value("other.test"), kTestService, 0, 0));
    EXPECT_EQ(with_port.ConnectHandle(), connection);
    // The host is stored before the existing connection is noticed. RemoteHost can therefore name
    // a host other than the one the open connection was made for.
    EXPECT_EQ(with_port.RemoteHost(), "other.test");
}

TEST(Session, FailedConnectWithoutNumberIsNameNotResolved) {
    CSession session;
    g_refuse = true;
    // EXPECT and not ASSERT, because a fatal failure would leave the test before g_refuse is
    // cleared.
    EXPECT_FALSE(session.ConnectRemote(Value("server.test"), kTestService, 0, 0));
    g_refuse = false;
    EXPECT_EQ(session.Error(), inet::error::kNameNotResolved);
    EXPECT_EQ(session.ErrorMsg(), "Name not resolved");
    EXPECT_EQ(session.ConnectHandle(), platform::kNoInternetHandle);
    EXPECT_FALSE(session.Connected());

    // A connect that fails with a number keeps it.
    EXPECT_FALSE(session.ConnectRemote(Value(""), inet::kServiceHttp, 0, 0));
    // The substitute number is used only when the failure brought none: the empty host's own error
    // is not overwritten by name not resolved.
    EXPECT_EQ(session.Error(), inet::error::kInvalidParameter);
}

TEST(Session, CloseRemoteReportsSuccessEvenWhenTheHandleWillNotClose) {
    CSession session;
    EXPECT_FALSE(session.CloseRemote());
    ASSERT_TRUE(session.ConnectRemote(Value("server.test"), inet::kServiceHttp, 0, 0));
    EXPECT_TRUE(session.CloseRemote());
    EXPECT_FALSE(session.Connected());

    ASSERT_TRUE(session.ConnectRemote(Value("server.test"), inet::kServiceHttp, 0, 0));
    const InternetHandle connection = session.ConnectHandle();
    ASSERT_TRUE(platform::InternetCloseHandle(connection));  // behind the session's back
    EXPECT_TRUE(session.CloseRemote());
    // The engine refuses to close a handle that is already gone, so the session keeps the old
    // number although it returned true. A true result does not prove that ConnectHandle was
    // cleared.
    EXPECT_EQ(session.ConnectHandle(), connection);
}

TEST(Session, CloseFileClosesHandlesAndRefusesOthers) {
    RecordingSession session;
    ASSERT_TRUE(session.ConnectRemote(Value("server.test"), inet::kServiceHttp, 0, 0));
    const InternetHandle request =
        platform::HttpOpenRequest(session.ConnectHandle(), "GET", "/", {}, {}, {}, 0, 1);
    // The request was opened directly on the engine, so the session has to be told of it before
    // the registry holds an entry for it.
    ASSERT_TRUE(session.__SetStatus(request));
    EXPECT_TRUE(session.CloseFile(Value(request)));
    // The session handle and the connection are still registered, so the failed lookup gives 2 + 1
    // = 3.
    EXPECT_EQ(session.__GetStatusContext(request), 3u);  // gone: the count of entries + 1
    EXPECT_FALSE(session.CloseFile(Value(request)));
    EXPECT_EQ(session.Error(), inet::error::kInvalidHandle);
    EXPECT_FALSE(session.CloseFile(Value()));
    EXPECT_FALSE(session.CloseFile(Value("12")));
}

TEST(Session, RegistryPositionsAndRouting) {
    RecordingSession owner;
    RecordingSession fallback;
    EXPECT_EQ(owner.__GetStatusContext(), StatusRegistrySize() + 1);
    ASSERT_TRUE(owner.Open());
    ASSERT_TRUE(fallback.Open());
    // Positions count from 1 in the order in which handles were registered.
    EXPECT_EQ(owner.__GetStatusContext(owner.Handle()), 1u);
    EXPECT_EQ(fallback.__GetStatusContext(fallback.Handle()), 2u);
    EXPECT_EQ(owner.__GetStatusContext(), 3u);
    EXPECT_FALSE(owner.__SetStatus(owner.Handle()));  // present already

    owner.seen.clear();
    // Called directly in the engine's place. The context 9 arrives unchanged: the owner is found
    // by the handle, not by the context.
    IntStatusCallback(owner.Handle(), 9, inet::kStatusConnectedToServer, "127.0.0.1");
    ASSERT_EQ(owner.seen.size(), 1u);
    EXPECT_EQ(owner.seen[0].context, 9u);
    EXPECT_EQ(owner.seen[0].information, "127.0.0.1");

    // An unknown handle: dropped, unless a default receiver is set.
    fallback.seen.clear();
    IntStatusCallback(0x7FFF0000, 1, inet::kStatusHandleCreated, {});
    EXPECT_TRUE(owner.seen.size() == 1 && fallback.seen.empty());
    fallback.__SetStatusObject();
    IntStatusCallback(0x7FFF0000, 1, inet::kStatusHandleCreated, {});
    // The default receiver is taken away at once, so notifications for unknown handles are dropped
    // again.
    fallback.__DelStatusObject();
    EXPECT_EQ(fallback.seen.size(), 1u);

    // The registry's removal closes up the list.
    EXPECT_TRUE(owner.__DelStatus(owner.Handle()));
    EXPECT_FALSE(owner.__DelStatus(owner.Handle()));
    // The second entry moved from position 2 to 1, so a position noted before a removal may no
    // longer fit.
    EXPECT_EQ(fallback.__GetStatusContext(fallback.Handle()), 1u);
}

TEST(Session, EngineCallbacksReachTheOwnerOfTheHandle) {
    RecordingSession session;
    ASSERT_TRUE(session.ConnectRemote(Value("server.test"), inet::kServiceHttp, 0, 0));
    // The connection was announced while it was being made, through the default receiver.
    EXPECT_TRUE(session.Heard(inet::kStatusHandleCreated));
    session.seen.clear();
    EXPECT_TRUE(session.CloseRemote());
    // Taken out of the registry before it closed: its closing goes nowhere.
    EXPECT_FALSE(session.Heard(inet::kStatusHandleClosing));
}

TEST(Session, WithoutStatusReportingNothingIsRegistered) {
    const std::size_t before = StatusRegistrySize();
    RecordingSession quiet(Value(), Value(), Value(false));
    ASSERT_TRUE(quiet.ConnectRemote(Value("server.test"), inet::kServiceHttp, 0, 0));
    EXPECT_EQ(StatusRegistrySize(), before);
    // With reporting off, even an open handle of the session's own is refused, and there is
    // nothing to remove.
    EXPECT_FALSE(quiet.__SetStatus(quiet.Handle()));
    EXPECT_FALSE(quiet.__DelStatus(quiet.Handle()));
    // No callback was installed on either handle.
    EXPECT_EQ(platform::InternetSetStatusCallback(quiet.Handle(), nullptr), nullptr);
    // Setting a callback returns the one it replaces, so a null result shows that none was there.
    EXPECT_EQ(platform::InternetSetStatusCallback(quiet.ConnectHandle(), nullptr), nullptr);
}

TEST(Session, DestroyedSessionLeavesNoEntries) {
    const std::size_t before = StatusRegistrySize();
    InternetHandle left_open = platform::kNoInternetHandle;
    {
        RecordingSession session;
        ASSERT_TRUE(session.ConnectRemote(Value("server.test"), inet::kServiceHttp, 0, 0));
        left_open =
            platform::HttpOpenRequest(session.ConnectHandle(), "GET", "/", {}, {}, {}, 0, 1);
        ASSERT_TRUE(session.__SetStatus(left_open));
        // Destruction must undo this as well, or the notification for the unregistered handle
        // below would be passed to a destroyed session.
        session.__SetStatusObject();
        // Three entries: the session handle, the connection and the request. The default receiver
        // is not counted among them.
        EXPECT_EQ(StatusRegistrySize(), before + 3);
    }
    EXPECT_EQ(StatusRegistrySize(), before);
    // A notification for the handle it left reaches nobody (and no freed object).
    IntStatusCallback(left_open, 1, inet::kStatusHandleClosing, {});
    char byte = 0;
    std::size_t read = 0;
    EXPECT_FALSE(platform::InternetReadFile(left_open, &byte, 1, read));  // closed with the session
}

TEST(Session, ErrorTexts) {
    CSession session;
    struct Case {
        std::uint32_t number;
        std::string text;
    };
    // Numbers without a text of their own, 0 among them, give "FTP Error " and the number. The
    // text for 10061 keeps its closing line break, since the comparison is exact.
    for (const Case& c :
         std::vector<Case>{{12002, "Timeout"},
                           {12224, "Remote file already exists"},
                           {12258, "Wait timout error"},
                           {99999, "FTP Error 99999"},
                           {0, "FTP Error 0"},
                           {10061, "The target machine refused the connection.\r\n"}}) {
        session.Error(Value(c.number));
        EXPECT_EQ(session.ErrorMsg(), c.text) << c.number;
    }
}

TEST(Session, LateBoundAccessReachesTheSameCode) {
    const ObjectPtr session = CreateInstance(Symbol("CSession"), {Value("Late"), Value(8080)});
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(IVarGet(session, Symbol("cAgent")), Value("Late"));
    EXPECT_EQ(IVarGet(session, Symbol("Port")), Value(8080));
    EXPECT_EQ(Send(session, Symbol("Open")), Value(true));
    // The handle was the last one registered, so its position equals the size of the registry.
    EXPECT_EQ(Send(session, Symbol("__GetStatusContext"), {IVarGet(session, Symbol("Handle"))}),
              Value(static_cast<std::uint32_t>(StatusRegistrySize())));
    EXPECT_EQ(Send(session, Symbol("CloseRemote")), Value(false));
}

}  // namespace
}  // namespace tessel
