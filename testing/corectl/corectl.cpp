// corectl: plays the app's side of the core protocol. It listens on a Unix
// socket in a private 0700 directory, starts KalventoCore with that path (or
// waits for a core started by someone else), sends the requests given and
// prints every reply and event it receives as one JSON line.

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "testing/corectl/app_side.h"

namespace {

using kalvento::core::ActionResult;
using kalvento::core::AppSide;
using kalvento::core::Json;

// Set by OnSignal and read only by the frame loop at the end of main. The loop over the requests
// does not test it.
std::atomic<bool> g_interrupted{false};

void Usage(FILE* out) {
  std::fputs(
      "usage: corectl [options] METHOD DATA [METHOD DATA ...]\n"
      "       corectl [options] --script FILE\n"
      "       corectl [options] --stay [METHOD DATA ...]\n"
      "Starts KalventoCore on a private socket, sends each request and prints each\n"
      "reply and event as one JSON line.\n"
      "DATA is a JSON value; an object or a list is sent as its JSON text, as the\n"
      "app sends its records (--raw sends it as it is); what is not JSON is sent as\n"
      "a text. Use null for requests without data.\n"
      "options:\n"
      "  --home DIR       send initVantor with DIR as the core's home first\n"
      "  --core PATH      the core to start (default: KalventoCore beside corectl)\n"
      "  --listen PATH    listen at PATH and wait for a core started elsewhere\n"
      "  --tcp            listen on a 127.0.0.1 port instead of a Unix socket\n"
      "  --timeout SEC    limit for each reply (default 180)\n"
      "  --linger MS      read and print frames for MS after the last reply\n"
      "  --stay           keep the core running and print events until interrupted\n"
      "  --raw            send objects and lists as they are, not as texts\n",
      out);
}

// The link /proc/self/exe gives the directory whatever the working directory is; argv0 stands in
// when it cannot be read. /opt/t/corectl gives /opt/t/KalventoCore, and a bare corectl from argv0
// gives ./KalventoCore.
std::string DefaultCore(const char* argv0) {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(argv0);
  auto slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/KalventoCore";
}

// Without raw, {"a": 1} becomes a JSON string holding {"a":1}, while 5, true and null keep their
// types. With raw the object stays an object.
Json DataOf(const std::string& arg, bool raw) {
  Json j;
  try {
    j = Json::parse(arg);
  } catch (const Json::parse_error&) {
    // Plain words need no JSON quotes because of this: abc is sent as the string abc.
    return Json(arg);
  }
  if (!raw && (j.is_object() || j.is_array())) return Json(j.dump());
  return j;
}

void Print(const ActionResult& r) {
  // Flushed per line, so a program reading through a pipe sees each frame as it is printed.
  std::cout << kalvento::core::Encode(r) << '\n' << std::flush;
}

// Stands in for the reply of a failed request. It goes to stdout like the replies, so the failure
// keeps its place among them.
void PrintNote(const std::string& id, const std::string& method, const std::string& error) {
  Json j = Json::object();
  j["id"] = id;
  j["method"] = method;
  j["error"] = error;
  std::cout << j.dump() << '\n' << std::flush;
}

// A handler can interrupt the program at any point, so it only stores the flag and leaves the
// closing work to main.
void OnSignal(int) { g_interrupted.store(true); }

}  // namespace

// Exit status: 0 when all went well, 2 for bad usage or a failed start, 3 when a request got no
// reply, 4 when only the core's own exit status was not 0.
int main(int argc, char** argv) {
  std::string home, core, listen_path, script;
  bool stay = false, raw = false, tcp = false;
  int timeout_s = 180, linger_ms = 0;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Captures i by reference: taking the value also moves the loop past it, so the value is never
    // read as an option.
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "corectl: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--home") {
      home = value("--home");
    } else if (a == "--core") {
      core = value("--core");
    } else if (a == "--listen") {
      listen_path = value("--listen");
    } else if (a == "--script") {
      script = value("--script");
    } else if (a == "--timeout") {
      timeout_s = std::atoi(value("--timeout").c_str());
    } else if (a == "--linger") {
      linger_ms = std::atoi(value("--linger").c_str());
    } else if (a == "--stay") {
      stay = true;
    } else if (a == "--raw") {
      raw = true;
    } else if (a == "--tcp") {
      tcp = true;
    } else {
      // Whatever is no option is a word, even with a leading dash, so -5 can be given as DATA.
      words.push_back(a);
    }
  }
  // Sent in this order: initVantor from --home, the script's lines, then the pairs from the
  // command line.
  std::vector<std::pair<std::string, Json>> requests;
  if (!home.empty()) {
    Json init = Json::object();
    init["home-dir"] = home;
    init["version"] = 0;
    // Always a text, also under --raw, since it does not go through DataOf.
    requests.emplace_back("initVantor", Json(init.dump()));
  }
  if (!script.empty()) {
    std::ifstream in(script);
    if (!in) {
      std::fprintf(stderr, "corectl: cannot read %s\n", script.c_str());
      return 2;
    }
    std::string line;
    while (std::getline(in, line)) {
      auto start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line[start] == '#') continue;
      auto space = line.find_first_of(" \t", start);
      // The method ends at the first blank and the rest of the line is its data, inner blanks
      // included. A line with only a method gets null.
      std::string method = line.substr(start, space == std::string::npos ? std::string::npos : space - start);
      std::string data = space == std::string::npos ? "null" : line.substr(line.find_first_not_of(" \t", space));
      requests.emplace_back(method, DataOf(data, raw));
    }
  }
  if (words.size() % 2 != 0) {
    std::fprintf(stderr, "corectl: every METHOD needs its DATA (null for none)\n");
    Usage(stderr);
    return 2;
  }
  for (std::size_t i = 0; i < words.size(); i += 2) requests.emplace_back(words[i], DataOf(words[i + 1], raw));
  // --home alone is enough to run, as it has already put one request on the list.
  if (requests.empty() && !stay) {
    Usage(stderr);
    return 2;
  }

  // --listen wins over --tcp when both are given.
  auto side = !listen_path.empty() ? AppSide::ListenAt(listen_path) : tcp ? AppSide::ListenTCP() : AppSide::ListenUnix();
  if (!side) {
    std::fprintf(stderr, "corectl: %s\n", side.error().text().c_str());
    return 2;
  }
  // A reference into side, which therefore has to live until main returns.
  auto& app = **side;
  if (listen_path.empty()) {
    if (core.empty()) core = DefaultCore(argv[0]);
    if (auto s = app.StartCore(core); !s) {
      std::fprintf(stderr, "corectl: %s\n", s.error().text().c_str());
      return 2;
    }
  } else {
    std::fprintf(stderr, "corectl: waiting for a core at %s\n", app.Address().c_str());
  }
  // A core started here has ten seconds to connect; one started by hand may take a day.
  if (auto s = app.Accept(listen_path.empty() ? std::chrono::milliseconds(10000) : std::chrono::hours(24)); !s) {
    std::fprintf(stderr, "corectl: %s\n", s.error().text().c_str());
    return 2;
  }
  // Installed only now, so an interrupt during the wait for a core still ends the program at once.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  int status = 0;
  const auto limit = std::chrono::seconds(timeout_s);
  for (auto& [method, data] : requests) {
    // Collects the frames that arrive while Call waits for its reply. They are printed before the
    // reply, and also when the call fails.
    std::vector<ActionResult> others;
    auto r = app.Call(method, data, limit, &others);
    for (auto& o : others) Print(o);
    if (r) {
      Print(*r);
      continue;
    }
    status = 3;
    // A late reply costs only its own request and the next one is still sent; any other error ends
    // the list.
    if (r.error().is(drovane::kTimeout)) {
      PrintNote("", method, fmt::format("no reply within {} s", timeout_s));
      continue;
    }
    PrintNote("", method, r.error().text());
    break;
  }
  // Frames that follow the last reply: until the limit, or for good.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(linger_ms);
  // With --linger at its default of 0 and no --stay the time is already up, and nothing more is
  // read.
  while (!g_interrupted.load() && (stay || std::chrono::steady_clock::now() < until)) {
    // Under --stay each read is kept to 200 ms so that the interrupt flag is tested often.
    // Otherwise one read may take all the time left: 380 ms when 120 of 500 have passed.
    auto step = stay ? std::chrono::milliseconds(200)
                     : std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto r = app.Read(step);
    if (r) {
      Print(*r);
    } else if (!r.error().is(drovane::kTimeout)) {
      // A timeout only means a quiet spell, but any other error ends the loop, even under --stay.
      break;
    }
  }
  app.CloseConnection();
  if (listen_path.empty()) {
    int ws = app.WaitCore(std::chrono::seconds(10));
    int code = kalvento::core::ExitCode(ws);
    if (code != 0) {
      std::fprintf(stderr, "corectl: the core ended with status %d\n", code);
      // A failed request's 3 is kept over the core's status.
      if (status == 0) status = 4;
    }
  }
  return status;
}
