// File downloads and the update installer (over HTTPS with a throw-away certificate made at test time).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "build_settings.hpp"
#include "cache/downloads.hpp"
#include "cache_test_util.hpp"
#include "test_app.hpp"
#include "test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillbarrow_lib::cache;
using namespace std::chrono_literals;
using qbtest::Connection;
using qbtest::HttpRequest;
using qbtest::TestServer;

// The wait hook is replaced by a coroutine that finishes at once, so a pause requested through it
// costs the tests no time. Everything else keeps its default.
FetchOptions no_waits() {
  FetchOptions o;
  o.wait = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
  return o;
}

// Each byte gives two lower-case digits, high half first, so 0xa5 becomes "a5" and 32 bytes become
// 64 characters. The bytes must stay unsigned: a negative value shifted right would index before
// the digit table.
std::string hex(const std::array<unsigned char, 32>& digest) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The mask drops the file type bits and keeps the permission, set-id and sticky bits, so the
// result compares directly with an octal mode. The struct starts zeroed, so a path that cannot be
// read gives 0 instead of garbage.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(DownloadAuthenticatedFile, ReplacesOnSuccessAndKeepsTheFileOnFailure) {
  qbtest::TempDir dir;
  framework::Runtime runtime(2, 2);
  // A target other than the three named, such as /dropped, gets a header promising 1000 bytes but
  // only the 7 of "partial", so the failure comes after a good status and some of the body.
  TestServer server([](const HttpRequest& r, Connection& c) {
    if (r.target == "/archive") c.respond(200, "OK", "new archive");
    else if (r.target == "/empty") c.respond(200, "OK", "");
    else if (r.target == "/denied") c.respond(401, "Unauthorized", "no");
    else c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
  });
  const fs::path target = dir.path() / "backup.zip";
  auto download = [&](const std::string& path, const fs::path& to) {
    return qbtest::run(runtime, download_authenticated_file(runtime, server.url(path), "tok", to, no_waits()));
  };
  // The old content is 41 bytes and the new one 11, so writing over it without truncating would
  // leave a tail that the read below would show.
  qbtest::write_text(target, "previous archive, longer than the new one");
  ::chmod(target.c_str(), 0755);
  // umask can only be read by setting it, so the second call puts the old value back at once. With
  // a mask of 022 the mode expected below is 0666 & ~022 = 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  auto ok = download("/archive", target);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(qbtest::read_text(target), "new archive");
  // A new file with the usual mode: the replaced file's mode (here executable) is not kept.
  EXPECT_EQ(mode_of(target), 0666u & ~mask);
  EXPECT_EQ(*server.requests()[0].header("Authorization"), "Bearer tok");

  auto denied = download("/denied", target);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), "HTTP status client error (401 Unauthorized) for url (" + server.url("/denied") + ")");
  auto dropped = download("/dropped", target);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error(), "request or response body error");
  EXPECT_EQ(qbtest::read_text(target), "new archive");
  // Neither failure may leave a partial or temporary file beside the target.
  EXPECT_EQ(qbtest::names_in(dir.path()), (std::set<std::string>{"backup.zip"}));

  // An empty body with a 200 status is a success: it replaces the archive with a file of zero
  // bytes.
  auto empty = download("/empty", target);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);

  // The target's folder is not created on demand, so a missing parent is an error.
  auto no_folder = download("/archive", dir.path() / "missing" / "b.zip");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), "No such file or directory");

  // Called directly because the download helper would turn the path into an absolute URL with
  // server.url.
  auto relative = qbtest::run(runtime, download_authenticated_file(runtime, "/admin/backup/archive", "t", target, no_waits()));
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error(), "relative URL without a base");
}

// A self-signed certificate for the service's domain and its www host, made with the openssl tool.
struct Certificate {
  // Must stay the first member: cert and key are built from it, and members are initialised in
  // declaration order.
  qbtest::TempDir dir;
  fs::path cert = dir.path() / "cert.pem";
  fs::path key = dir.path() / "key.pem";
  bool ok = false;
  explicit Certificate(const std::string& domain) {
    // The certificate also covers the evil host, so a refusal of that host cannot be put down to a
    // name mismatch in TLS.
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + domain +
                      " -addext subjectAltName=DNS:" + domain + ",DNS:www." + domain + ",DNS:evil." + domain +
                      " -keyout " + key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
  }
};

TEST(DownloadUpdate, HttpsFromTheServiceSiteOnly) {
  const std::string domain = quillbarrow_lib::build::kServiceDomain;
  Certificate certificate(domain);
  ASSERT_TRUE(certificate.ok) << "openssl could not make a certificate";
  qbtest::TempDir dir;
  framework::Runtime runtime(2, 2);
  // Goes up with each ordinary answer, so the text on disk tells which download wrote it.
  int body_version = 0;
  // The handler captures this by reference because the port is known only once the server exists.
  // It is filled in before the first request.
  std::string port;
  TestServer server(
      [&](const HttpRequest& r, Connection& c) {
        if (r.target == "/elsewhere") c.respond(302, "Found", "", {{"Location", "https://evil." + domain + ":" + port + "/x"}});
        else if (r.target == "/endless") {
          // Without a Content-Length the client cannot know the size in advance and has to count
          // what arrives. The loop ends when a write fails.
          c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
          while (c.write(std::string(64 * 1024, 'x'))) {}
        } else c.respond(200, "OK", "installer v" + std::to_string(++body_version));
      },
      certificate.cert.string(), certificate.key.string());
  port = std::to_string(server.port());
  FetchOptions options = no_waits();
  options.ca_file = certificate.cert;
  // Every host name used here leads to the local server, the evil one included, so a redirect that
  // was followed would show up in its request list.
  for (const auto& host : {domain, "www." + domain, "evil." + domain})
    options.resolve.push_back(host + ":" + port + ":127.0.0.1");
  // Not created here: the download has to make it, and its 0700 mode is checked below.
  const fs::path private_dir = dir.path() / "run";
  // The options are captured by reference, so the later changes to max_bytes and ca_file apply to
  // the calls that follow them.
  auto download = [&](const std::string& url) {
    return qbtest::run(runtime, download_update(runtime, url, private_dir, domain, options));
  };

  auto first = download("https://" + domain + ":" + port + "/setup.exe");
  ASSERT_TRUE(first.ok()) << first.error();
  const fs::path installer = private_dir / "QuillBarrow-latest-setup.exe";
  EXPECT_EQ(first.value().path, installer.string());
  EXPECT_EQ(hex(first.value().sha256), qbtest::sha256_hex("installer v1"));
  EXPECT_EQ(qbtest::read_text(installer), "installer v1");
  EXPECT_EQ(mode_of(installer), 0700u);
  EXPECT_EQ(mode_of(private_dir), 0700u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), nullptr);

  // Capitals, credentials and the www host are fine; the second download replaces the first.
  auto second = download("HTTPS://user:pw@WWW." + domain + ":" + port + "/setup.exe");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value().path, first.value().path);
  EXPECT_EQ(qbtest::read_text(installer), "installer v2");

  // An unchanged count after the loop shows that these URLs are refused before any request is
  // sent.
  const size_t requests = server.request_count();
  // In turn: plain http, another subdomain, the domain with a trailing dot, and the domain as a
  // user name in front of the evil host.
  for (const std::string& url : {"http://" + domain + ":" + port + "/setup.exe",
                                 "https://evil." + domain + ":" + port + "/setup.exe",
                                 "https://" + domain + ".:" + port + "/setup.exe",
                                 "https://" + domain + "@evil." + domain + ":" + port + "/setup.exe"}) {
    auto refused = download(url);
    ASSERT_FALSE(refused.ok()) << url;
    EXPECT_EQ(refused.error(), "Adresse de mise à jour non autorisée") << url;
  }
  EXPECT_EQ(server.request_count(), requests);
  // A redirect off the site is not followed.
  auto redirected = download("https://" + domain + ":" + port + "/elsewhere");
  ASSERT_FALSE(redirected.ok());
  EXPECT_EQ(redirected.error(), "error following redirect for url (https://" + domain + ":" + port + "/elsewhere)");
  for (const auto& r : server.requests()) EXPECT_NE(r.target, "/x");

  auto relative = download("/setup.exe");
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error(), "relative URL without a base");
  EXPECT_EQ(qbtest::read_text(installer), "installer v2");

  // A body that never ends is streamed to the temporary file up to the bound, then dropped.
  options.max_bytes = 4 << 20;
  auto endless = download("https://" + domain + ":" + port + "/endless");
  ASSERT_FALSE(endless.ok());
  // 4 << 20 is 4194304 bytes, shown as 4 Mio. Sixty-four writes of 64 KiB reach the bound exactly,
  // and more data passes it.
  EXPECT_EQ(endless.error(), "Fichier trop volumineux : plus de 4 Mio");
  EXPECT_EQ(qbtest::read_text(installer), "installer v2");
  EXPECT_EQ(qbtest::names_in(private_dir), (std::set<std::string>{"QuillBarrow-latest-setup.exe"}));
  // Restored so that the last case differs from the first download only in its missing CA file.
  options.max_bytes = kMaxFetchBytes;

  // Without the test CA the throw-away certificate is not trusted.
  options.ca_file.clear();
  auto untrusted = download("https://" + domain + ":" + port + "/setup.exe");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error(), "error sending request for url (https://" + domain + ":" + port + "/setup.exe)");
}

TEST(CleanupUpdateInstaller, RemovesOnlyARegularFile) {
  qbtest::TempDir dir;
  framework::Runtime runtime(2, 2);
  const fs::path installer = installer_path(dir.path());
  EXPECT_EQ(installer.filename(), "QuillBarrow-latest-setup.exe");
  auto cleanup = [&] { return qbtest::run(runtime, cleanup_update_installer(runtime, dir.path())); };
  EXPECT_TRUE(cleanup().ok());  // nothing there
  qbtest::write_text(installer, "exe");
  EXPECT_TRUE(cleanup().ok());
  EXPECT_FALSE(fs::exists(installer));
  // A directory under the installer's name is left in place, and cleanup still reports success.
  fs::create_directory(installer);
  EXPECT_TRUE(cleanup().ok());
  EXPECT_TRUE(fs::is_directory(installer));
  EXPECT_TRUE(qbtest::run(runtime, cleanup_update_installer(runtime, dir.path() / "missing")).ok());
}

}  // namespace
