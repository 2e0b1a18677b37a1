// The remote server on loopback, driven through the real dispatcher: configure_remote and remote_status, the
// listener's lifetime, the answers on the wire and the "remote-command" events.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "command_call.hpp"
#include "lib/dispatcher.hpp"
#include "lib/state.hpp"
#include "loopback.hpp"
#include "remote/http.hpp"
#include "remote/page.hpp"
#include "remote/shared.hpp"
#include "test_app.hpp"

using framework::Json;
using namespace quillbarrow_lib;
using qbtest::Response;

namespace {

// Forty characters, above the sixteen-byte minimum that
// StoredTokensUnderSixteenBytesNeverAuthorise pins down, so requests carrying it can be authorised
// once it has been stored.
const std::string kToken = "f00dfeedf00dfeedf00dfeedf00dfeedf00dfeed";

// One test's app together with the remote it drives. `shared` is the same object as
// state->remote_shared, which lets a test look at the stored token and layout directly while its
// commands go through the dispatcher.
struct Remote {
  qbtest::TestApp t;
  std::uint16_t port = qbtest::free_port();
  std::shared_ptr<remote::RemoteShared> shared;
  std::string url;

  // Kept after construction because use_port builds a replacement RemoteShared from it, so limits
  // such as max_connections survive a change of port.
  remote::RemoteOptions options;
  std::shared_ptr<State> state = std::make_shared<State>();

  // The addresses and ports in `given` are overwritten here and in use_port; a caller's choice
  // counts only for the other fields, such as read_timeout or max_connections. The state gets its
  // RemoteShared before the app manages it.
  explicit Remote(remote::RemoteOptions given = {}) : options(given) {
    options.bind_address = "127.0.0.1";
    options.probe_address = "127.0.0.1";
    options.probe_port = 9;
    state->cache_paths = {"/nonexistent/db", "/nonexistent/audio"};
    use_port(port);
    t.app.manage(state);
  }

  // Port, options, shared object and expected URL must change together: status() compares against
  // `url`, and the listener checks look at `port`. The State stays the one the app manages and
  // only its remote_shared is replaced, so a token or layout stored earlier has to be sent again.
  void use_port(std::uint16_t p) {
    port = p;
    options.port = port;
    shared = remote::RemoteShared::create(options);
    state->remote_shared = shared;
    url = "http://127.0.0.1:" + std::to_string(port);
  }

  qbtest::Reply call(const std::string& name, Json args = Json::object()) {
    return qbtest::call_command(t.app, name, std::move(args));
  }
  qbtest::Reply configure(bool enabled, const std::string& token = kToken, Json layout = sample_layout()) {
    return call("configure_remote", Json{{"enabled", enabled}, {"token", token}, {"layout", std::move(layout)}});
  }
  // The first start, on another free port if the one found at the start was taken meanwhile by another test's
  // connection (tests run in parallel and open thousands of connections).
  qbtest::Reply start(Json layout) {
    // The layout is passed as a copy, since a retry below needs it again.
    auto reply = configure(true, kToken, layout);
    // Retries only when the error says that the port could not be opened; any other failure goes
    // back to the caller at once. With five retries there are at most six attempts, and the last
    // reply is returned whether it succeeded or not.
    for (int i = 0; i < 5 && !reply.ok && reply.error().starts_with("Impossible d’ouvrir le port"); ++i) {
      use_port(qbtest::free_port());
      reply = configure(true, kToken, layout);
    }
    return reply;
  }
  // The answer expected from both commands. The URL is part of it even while nothing is running.
  Json status(bool enabled, bool running) const {
    return Json{{"enabled", enabled}, {"running", running}, {"url", url}};
  }
  // Returns a copy made under the recorder's mutex, so a test can go through the events while the
  // server is still able to record more.
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard l(t.recorded.mutex);
    return t.recorded.events;
  }

  // The members are not in alphabetical order and the second button is an empty slot, so the body
  // served must differ from this text in order while keeping the null and the emoji.
  static Json sample_layout() {
    return Json::parse(R"({"pages":[{"name":"Page 1","id":"page-1","buttons":[
      {"soundId":42,"name":"Airhorn","icon":"📯","color":"#ff0000"},null]}],"covers":{}})");
  }
};

}  // namespace

TEST(RemoteServer, EnableServeDisable) {
  Remote r;
  auto fresh = r.call("remote_status");
  ASSERT_TRUE(fresh.ok);
  // Before any configuration both flags are false, yet the URL is already filled in.
  EXPECT_EQ(fresh.value.dump(), r.status(false, false).dump());

  auto on = r.configure(true);
  ASSERT_TRUE(on.ok) << on.error();
  EXPECT_EQ(on.value, r.status(true, true));
  EXPECT_EQ(qbtest::listeners_on(r.port), 1);

  // The layout, byte for byte, with its members sorted.
  auto raw = qbtest::roundtrip(r.port, "GET /api/layout?token=" + kToken + " HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(raw);
  const std::string body =
      R"({"covers":{},"pages":[{"buttons":[{"color":"#ff0000","icon":"📯","name":"Airhorn","soundId":42},null],"id":"page-1","name":"Page 1"}]})";
  // Compares the whole answer, so an extra header or a stray byte after the body would fail. Since
  // roundtrip reads until the peer closes, it also shows that the server ends the connection after
  // its answer.
  EXPECT_EQ(*raw, remote::response_head(200, remote::kJsonContentType, body.size()) + body);

  // Commands become events; the answer follows the emission.
  auto stop = qbtest::post(r.port, "/api/command?token=" + kToken, R"({"action":"stop"})");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 202);
  EXPECT_EQ(stop->body, R"({"ok":true})");
  // The array form is positional: action, soundId, volume. Here 42 and 35 end up in those fields
  // of the second event below, while the object form above, which gives only the action, yields
  // null for both.
  auto play = qbtest::post(r.port, "/api/command?token=" + kToken, R"(["play",42,35])");
  ASSERT_TRUE(play);
  EXPECT_EQ(play->status, 202);
  // Action names are case-sensitive: "Play" is refused where "play" was accepted.
  auto wrong = qbtest::post(r.port, "/api/command?token=" + kToken, R"({"action":"Play","soundId":42})");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 422);
  EXPECT_EQ(wrong->body, R"({"message":"Commande inconnue"})");
  // An undecodable body and a missing token: closed without an answer / refused, and no event either way.
  EXPECT_EQ(qbtest::roundtrip(r.port, "POST /api/command?token=" + kToken + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"),
            std::optional<std::string>(""));
  EXPECT_EQ(qbtest::post(r.port, "/api/command", R"({"action":"stop"})")->status, 401);
  auto events = r.events();
  // Five commands were posted, but only the stop and the play count. No waiting is needed, because
  // an event is recorded before its 202 is sent.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "remote-command");
  EXPECT_EQ(events[0].second.dump(), R"({"action":"stop","soundId":null,"volume":null})");
  EXPECT_EQ(events[1].second.dump(), R"({"action":"play","soundId":42,"volume":35})");

  // The same call again: the same answer, still one listener.
  auto again = r.configure(true);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value, r.status(true, true));
  EXPECT_EQ(qbtest::listeners_on(r.port), 1);

  // Switched off: the server stays; page and logo are served, everything else is 503.
  auto off = r.configure(false);
  ASSERT_TRUE(off.ok);
  // `running` tells whether the listener exists and `enabled` whether the remote is switched on,
  // so the two differ here.
  EXPECT_EQ(off.value, r.status(false, true));
  EXPECT_EQ(r.call("remote_status").value, r.status(false, true));
  auto page = qbtest::get(r.port, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, remote::phone_page());
  EXPECT_NE(page->head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  auto logo = qbtest::get(r.port, "/logo.svg");
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->body, remote::logo_svg());
  EXPECT_NE(logo->head.find("Content-Type: image/svg+xml\r\n"), std::string::npos);
  // The token is the right one, so the 503 comes from the remote being off and not from a failed
  // authorisation.
  auto refused = qbtest::get(r.port, "/api/layout?token=" + kToken);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, R"({"message":"Télécommande désactivée"})");
  EXPECT_EQ(qbtest::post(r.port, "/api/command?token=" + kToken, R"({"action":"stop"})")->status, 503);
  EXPECT_EQ(r.events().size(), 2u);

  // Switched on again: served again, without a new listener.
  ASSERT_TRUE(r.configure(true).ok);
  EXPECT_EQ(qbtest::get(r.port, "/api/layout?token=" + kToken)->status, 200);
  EXPECT_EQ(qbtest::listeners_on(r.port), 1);
}

TEST(RemoteServer, DisabledInAFreshRunBindsNothing) {
  Remote r;
  auto off = r.configure(false);
  ASSERT_TRUE(off.ok);
  EXPECT_EQ(off.value, r.status(false, false));
  EXPECT_EQ(qbtest::listeners_on(r.port), 0);
  // A refused connect gives -1, which confirms from the client's side what the socket table shows.
  EXPECT_EQ(qbtest::connect_client(r.port), -1);
}

TEST(RemoteServer, PortTakenThenFreed) {
  Remote r;
  // Holds the port with a listening socket, so the server's own bind fails with EADDRINUSE, which
  // is error 98 on Linux.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = qbtest::loopback(r.port);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);

  // Token and layout differ from the usual ones, so the checks below can tell that this call
  // stored them although it failed.
  auto failed = r.configure(true, "new-token-000000000", Json::parse(R"({"pages":[]})"));
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.error(),
            "Impossible d’ouvrir le port " + std::to_string(r.port) + " : Address already in use (os error 98)");
  // A failed bind does not undo the settings: the remote counts as enabled but not running.
  EXPECT_EQ(r.call("remote_status").value, r.status(true, false));
  EXPECT_EQ(*r.shared->token.read(""), "new-token-000000000");
  EXPECT_EQ(r.shared->layout.read("")->dump(), R"({"pages":[]})");

  // A call with the remote off never binds; once the port is free, the next enabling call does.
  EXPECT_EQ(r.configure(false).value, r.status(false, false));
  ::close(holder);
  auto on = r.configure(true);
  ASSERT_TRUE(on.ok) << on.error();
  EXPECT_EQ(on.value, r.status(true, true));
  EXPECT_EQ(qbtest::get(r.port, "/api/layout?token=" + kToken)->status, 200);
}

TEST(RemoteServer, ConcurrentEnablingCallsBindOnce) {
  Remote r;
  std::vector<std::thread> callers;
  // Sized before the threads start: each one writes only its own element, so no lock is needed,
  // and the joins come before the first read.
  std::vector<qbtest::Reply> replies(8);
  for (int i = 0; i < 8; ++i) callers.emplace_back([&, i] { replies[i] = r.configure(true); });
  for (auto& c : callers) c.join();
  for (auto& reply : replies) {
    ASSERT_TRUE(reply.ok) << reply.error();
    // A call that loses the race must still report a running server, not an error about a port its
    // own process has taken.
    EXPECT_TRUE(reply.value["running"].get<bool>());
  }
  EXPECT_EQ(qbtest::listeners_on(r.port), 1);
  EXPECT_EQ(qbtest::get(r.port, "/")->status, 200);
}

TEST(RemoteServer, RunningNeverResetsAfterASuccessfulBind) {
  Remote r;
  ASSERT_TRUE(r.configure(true).ok);
  // The layouts include an array, a number and null, so configuration does not check their shape.
  // The last row puts kToken back, without which the request after the loop would get 401.
  const std::vector<std::tuple<bool, std::string, Json>> calls = {
      {false, "", nullptr}, {true, "", Json::array()}, {true, "x", 5}, {false, kToken, nullptr}, {true, kToken, nullptr}};
  for (const auto& [enabled, token, layout] : calls) {
    auto reply = r.configure(enabled, token, layout);
    ASSERT_TRUE(reply.ok) << reply.error();
    EXPECT_TRUE(reply.value["running"].get<bool>());
    EXPECT_TRUE(r.call("remote_status").value["running"].get<bool>());
  }
  // The last layout was null: a paired phone receives JSON null.
  auto layout = qbtest::get(r.port, "/api/layout?token=" + kToken);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->status, 200);
  EXPECT_EQ(layout->body, "null");
  EXPECT_EQ(qbtest::listeners_on(r.port), 1);
}

TEST(RemoteServer, StoredTokensUnderSixteenBytesNeverAuthorise) {
  Remote r;
  // Lengths 0, 1 and 15. Storing such a token succeeds, and the request presents exactly the
  // stored value, so the 401 is due to its length alone.
  for (const std::string token : {"", "a", "0123456789abcde"}) {
    ASSERT_TRUE(r.configure(true, token).ok);
    EXPECT_EQ(qbtest::get(r.port, "/api/layout?token=" + token)->status, 401) << token;
    EXPECT_EQ(qbtest::post(r.port, "/api/command?token=" + token, R"({"action":"stop"})")->status, 401);
  }
  // Sixteen bytes is the first length accepted.
  ASSERT_TRUE(r.configure(true, "0123456789abcdef").ok);
  EXPECT_EQ(qbtest::get(r.port, "/api/layout?token=0123456789abcdef")->status, 200);
  EXPECT_TRUE(r.events().empty());
}

TEST(RemoteServer, ArgumentErrorsChangeNothing) {
  Remote r;
  // Stores a known token with the remote off, so a rejected call that still wrote "t" or switched
  // the remote on would show in the checks after the loop.
  ASSERT_TRUE(r.configure(false, kToken).ok);
  // Each row pairs bad arguments with the key its error must name. A missing layout is an error,
  // whereas an explicit null is a valid one.
  const std::pair<Json, const char*> rows[] = {
      {Json{{"enabled", true}, {"token", "t"}}, "layout"},
      {Json{{"enabled", "true"}, {"token", "t"}, {"layout", nullptr}}, "enabled"},
      {Json{{"enabled", true}, {"token", 5}, {"layout", nullptr}}, "token"},
      {Json{{"token", "t"}, {"layout", nullptr}}, "enabled"},
  };
  for (const auto& [args, key] : rows) {
    auto reply = r.call("configure_remote", args);
    ASSERT_FALSE(reply.ok);
    EXPECT_NE(reply.error().find(key), std::string::npos) << reply.error();
    EXPECT_NE(reply.error().find("configure_remote"), std::string::npos) << reply.error();
  }
  EXPECT_EQ(*r.shared->token.read(""), kToken);
  EXPECT_EQ(r.call("remote_status").value, r.status(false, false));
  EXPECT_EQ(qbtest::listeners_on(r.port), 0);
}

TEST(RemoteServer, WithoutStateTheFrameworkAnswers) {
  // A bare TestApp: unlike Remote, nothing here hands a State to the app.
  qbtest::TestApp t;
  for (const char* name : {"remote_status", "configure_remote"}) {
    auto r = std::make_shared<qbtest::WaitingResponder>();
    framework::Invoke inv{name, Json{{"enabled", true}, {"token", "t"}, {"layout", nullptr}}, nullptr, "main", r};
    // True only says that the dispatcher took the call; the failure itself arrives through the
    // responder, which wait() collects.
    ASSERT_TRUE(dispatch_command(inv, t.app));
    auto reply = r->wait();
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.error().find(name), std::string::npos) << reply.error();
  }
}

TEST(RemoteServer, PoisonedTokenLockRefusesConfiguration) {
  Remote r;
  // An exception leaving the callback poisons the token's lock, and the configuration that follows
  // must report this instead of using the value.
  try {
    (void)r.shared->token.modify([](std::string&) { throw std::runtime_error("abandoned"); }, "");
  } catch (const std::runtime_error&) {
  }
  auto reply = r.configure(true);
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.error(), "Verrouillage de la télécommande impossible");
  // The token is stored before the layout, so failing at the token leaves the layout null and the
  // remote off.
  EXPECT_TRUE(r.shared->layout.read("")->is_null());
  EXPECT_EQ(r.call("remote_status").value, r.status(false, false));

  // A poisoned layout lock: the token is replaced, nothing else.
  Remote s;
  try {
    (void)s.shared->layout.modify([](Json&) { throw std::runtime_error("abandoned"); }, "");
  } catch (const std::runtime_error&) {
  }
  reply = s.configure(true);
  EXPECT_EQ(reply.error(), "Verrouillage de la télécommande impossible");
  EXPECT_EQ(*s.shared->token.read(""), kToken);
  // The layout lock failed after the token was stored but before the remote was enabled, so
  // nothing was bound either.
  EXPECT_EQ(s.call("remote_status").value, s.status(false, false));
}

TEST(RemoteServer, SocketsAreCloseOnExec) {
  Remote r;
  ASSERT_TRUE(r.configure(true).ok);
  int idle = qbtest::connect_client(r.port);
  ASSERT_GE(idle, 0);
  // The listener and the accepted connection: this process's descriptors for the port's sockets.
  auto server_sockets = [&] {
    std::vector<int> fds;
    auto sockets = qbtest::tcp_sockets_on(r.port);
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // A descriptor can vanish between listing and reading, such as the one used for the listing.
      // The error_code overload then gives an empty path, which matches no socket, instead of
      // throwing.
      auto target = std::filesystem::read_symlink(e.path(), ec).string();
      for (auto& [inode, st] : sockets)
        if (target == "socket:[" + std::to_string(inode) + "]") fds.push_back(std::stoi(e.path().filename().string()));
    }
    return fds;
  };
  // connect() returns once the kernel has completed the handshake, possibly before the server
  // accepts, so the second descriptor may take a moment to appear.
  ASSERT_TRUE(qbtest::eventually([&] { return server_sockets().size() >= 2; }));
  for (int fd : server_sockets()) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  ::close(idle);
}

TEST(RemoteServer, ReadDeadlineClosesSilentClients) {
  remote::RemoteOptions options;
  // Far below the 20 seconds read_to_end waits, so the server's deadline ends the exchange first;
  // were it not to fire, the result would be nullopt.
  options.read_timeout = std::chrono::milliseconds(200);
  Remote r(options);
  ASSERT_TRUE(r.configure(true).ok);
  int silent = qbtest::connect_client(r.port);
  ASSERT_GE(silent, 0);
  // Cut off inside the request line, so the server has to go on waiting for the rest.
  qbtest::send_all(silent, "GET /api/lay");
  // Closed without an answer once its time is up.
  EXPECT_EQ(qbtest::read_to_end(silent), std::optional<std::string>(""));
  ::close(silent);
  EXPECT_EQ(qbtest::get(r.port, "/")->status, 200);
}

// At the cap, a newcomer waits in the backlog while the connections held cannot give way (paired connections
// whose answers are being written), and takes the place of the oldest stranger still sending its request
// otherwise.
TEST(RemoteServer, AtTheCapNewcomersWaitOrTakeTheOldestIdleStrangersPlace) {
  remote::RemoteOptions options;
  options.max_connections = 2;
  Remote r(options);
  // A layout far larger than what the sockets buffer: its answer stays in the writing while its client reads
  // nothing.
  Json big = Remote::sample_layout();
  // 16 << 20 is 16,777,216 bytes.
  big["padding"] = std::string(16u << 20, 'x');
  auto started = r.start(big);
  ASSERT_TRUE(started.ok) << started.error();
  // The server runs in this process, so each accepted connection adds two descriptors: the
  // client's end and the server's. The baseline is taken with the listener already open.
  const std::size_t before = qbtest::open_descriptors();
  auto slow_reader = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The receive buffer is shrunk before connecting, so that little of the answer can leave the
    // server; connect_client would connect too early for that.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to = qbtest::loopback(r.port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    qbtest::send_all(fd, "GET /api/layout?token=" + kToken + " HTTP/1.1\r\n\r\n");
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 20000), 1);  // its answer has begun
    return fd;
  };
  int a = slow_reader(), b = slow_reader();
  // Connecting works even at the cap, since the kernel completes the handshake in the backlog
  // without an accept.
  int c = qbtest::connect_client(r.port);
  ASSERT_GE(c, 0);
  qbtest::send_all(c, "GET / HTTP/1.1\r\n\r\n");
  pollfd p{c, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0);  // not served while both slots are held
  ::close(a);
  auto answer = qbtest::read_to_end(c);
  ASSERT_TRUE(answer);
  EXPECT_EQ(qbtest::parse_response(*answer)->status, 200);
  ::close(b);
  ::close(c);
  // Back at the baseline, the server has closed its ends too, so both slots are free and the
  // counts below start clean.
  ASSERT_TRUE(qbtest::eventually([&] { return qbtest::open_descriptors() == before; }));

  // Two strangers that send nothing: the newcomer takes the place of the first, the second stays.
  int first = qbtest::connect_client(r.port);
  ASSERT_GE(first, 0);
  // Waiting for the accept, seen as two more descriptors, settles that `first` is the older
  // connection before `second` arrives.
  ASSERT_TRUE(qbtest::eventually([&] { return qbtest::open_descriptors() == before + 2; }));
  int second = qbtest::connect_client(r.port);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(qbtest::eventually([&] { return qbtest::open_descriptors() == before + 4; }));
  auto page = qbtest::get(r.port, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(qbtest::read_to_end(first), std::optional<std::string>(""));
  pollfd q{second, POLLIN, 0};
  // With a zero timeout this only looks: no data and no close on `second`. The page was already
  // answered, so the choice of whom to drop has been made.
  EXPECT_EQ(::poll(&q, 1, 0), 0);
  ::close(first);
  ::close(second);
}
