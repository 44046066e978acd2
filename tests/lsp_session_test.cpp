// warble-ls driven through a scripted JSON-RPC session over its pipes, as an
// editor drives it: the diagnostics of a broken script with their ranges,
// then none once it is mended; completion of built-ins, of the kind's
// variables and blocks and of the script's own; hover text for a built-in
// and an exchanged variable; the first set of a variable as its definition;
// a clean exit after shutdown.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using json = nlohmann::json;

class Server {
 public:
  bool start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(GLOAM_BIN_DIR "/warble-ls", "warble-ls", "--module", GLOAM_MODULE_PATH, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toServer = fdopen(in[1], "w");
    fromServer = fdopen(out[0], "r");
    return toServer && fromServer;
  }
  void send(const json& m) {
    std::string body = m.dump();
    fprintf(toServer, "Content-Length: %zu\r\n\r\n%s", body.size(), body.c_str());
    fflush(toServer);
  }
  void request(const std::string& method, const json& params) {
    send({{"jsonrpc", "2.0"}, {"id", ++lastId}, {"method", method}, {"params", params}});
  }
  void notify(const std::string& method, const json& params) {
    send({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
  }
  json read() {
    size_t length = 0;
    char line[256];
    while (fgets(line, sizeof line, fromServer)) {
      if (strncmp(line, "Content-Length:", 15) == 0) length = strtoul(line + 15, nullptr, 10);
      if (strcmp(line, "\r\n") == 0) break;
    }
    std::string body(length, '\0');
    if (length == 0 || fread(&body[0], 1, length, fromServer) != length) return json();
    return json::parse(body, nullptr, false);
  }
  // The next message that answers the last request, or the next
  // notification of that method.
  json answer() {
    for (int i = 0; i < 20; i++) {
      json m = read();
      if (m.is_null() || (m.contains("id") && m["id"] == lastId)) return m;
    }
    return json();
  }
  json notification(const std::string& method) {
    for (int i = 0; i < 20; i++) {
      json m = read();
      if (m.is_null() || m.value("method", "") == method) return m;
    }
    return json();
  }
  int finish() {
    fclose(toServer);
    fclose(fromServer);
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid = -1;
  FILE* toServer = nullptr;
  FILE* fromServer = nullptr;
  int lastId = 0;
};

json position(int line, int character) { return {{"line", line}, {"character", character}}; }

TEST(WarbleLs, DiagnosticsCompletionHoverAndDefinition) {
  signal(SIGPIPE, SIG_IGN);
  alarm(60);  // a server that stops answering fails the test instead of holding it
  Server s;
  ASSERT_TRUE(s.start());
  s.request("initialize", {{"processId", nullptr}, {"rootUri", nullptr}, {"capabilities", json::object()}});
  json init = s.answer();
  EXPECT_TRUE(init["result"]["capabilities"]["hoverProvider"].get<bool>());
  s.notify("initialized", json::object());

  const std::string uri = "file:///tmp/warble%20ls/pulse.scs";
  const std::string broken = "(declare colour\n  (set $r $valeu))\n(declare color (foo 1))\n";
  s.notify("textDocument/didOpen",
           {{"textDocument", {{"uri", uri}, {"languageId", "warble"}, {"version", 1}, {"text", broken}}}});
  json published = s.notification("textDocument/publishDiagnostics");
  ASSERT_EQ(published["params"]["uri"], uri);
  const json& errors = published["params"]["diagnostics"];
  ASSERT_EQ(errors.size(), 1u) << errors.dump();  // a compile error stops the compile: no warnings
  EXPECT_EQ(errors[0]["severity"], 1);
  EXPECT_EQ(errors[0]["message"], "Invalid function 'foo'");
  EXPECT_EQ(errors[0]["range"]["start"], position(2, 16));
  EXPECT_EQ(errors[0]["range"]["end"], position(2, 19));

  const std::string warned = "(declare colour\n  (set $r $valeu))\n(declare init (set $useHSV 1))\n";
  json change = json::object();
  change["textDocument"] = {{"uri", uri}, {"version", 2}};
  change["contentChanges"] = json::array({json{{"text", warned}}});
  s.notify("textDocument/didChange", change);
  published = s.notification("textDocument/publishDiagnostics");
  const json& warnings = published["params"]["diagnostics"];
  ASSERT_EQ(warnings.size(), 3u) << warnings.dump();
  for (const json& w : warnings) EXPECT_EQ(w["severity"], 2);
  EXPECT_EQ(warnings[1]["message"], "block 'colour' is never run by the colour layer: did you mean 'color'?");
  EXPECT_EQ(warnings[1]["range"]["start"], position(0, 9));
  EXPECT_EQ(warnings[1]["range"]["end"], position(0, 15));
  EXPECT_EQ(warnings[2]["message"], "$valeu: did you mean $value? ($valeu is read but never set)");
  EXPECT_EQ(warnings[2]["range"]["start"], position(1, 10));
  EXPECT_EQ(warnings[2]["range"]["end"], position(1, 16));

  // Completion at "(se" and at "$v" (line 1 is "  (set $r $valeu))").
  s.request("textDocument/completion", {{"textDocument", {{"uri", uri}}}, {"position", position(1, 5)}});
  json items = s.answer()["result"];
  auto labels = [](const json& list) {
    std::string all = "|";
    for (const json& i : list) all += i["label"].get<std::string>() + "|";
    return all;
  };
  std::string all = labels(items);
  for (const char* want : {"|set|", "|sin|", "|mod|", "|3drotate|", "|$value|", "|$useHSV|", "|$midPeak|", "|color|", "|init|"})
    EXPECT_NE(all.find(want), std::string::npos) << want << " in " << all;
  EXPECT_EQ(all.find("|$srcX|"), std::string::npos);  // a move variable, not a colour one
  EXPECT_EQ(all.find("|newline|"), std::string::npos);

  // Hover over "set" and over "$r".
  s.request("textDocument/hover", {{"textDocument", {{"uri", uri}}}, {"position", position(1, 4)}});
  std::string hover = s.answer()["result"]["contents"]["value"];
  EXPECT_NE(hover.find("**SET** (2 arguments)"), std::string::npos) << hover;
  EXPECT_NE(hover.find("`(set $a 5)`"), std::string::npos) << hover;
  s.request("textDocument/hover", {{"textDocument", {{"uri", uri}}}, {"position", position(1, 8)}});
  hover = s.answer()["result"]["contents"]["value"];
  EXPECT_NE(hover.find("the layer reads it after each run"), std::string::npos) << hover;

  // $useHSV on line 2 is first set there: its own definition; $r's on line 1.
  s.request("textDocument/definition", {{"textDocument", {{"uri", uri}}}, {"position", position(1, 8)}});
  json where = s.answer()["result"];
  EXPECT_EQ(where["uri"], uri);
  EXPECT_EQ(where["range"]["start"], position(1, 7));

  s.request("shutdown", nullptr);
  EXPECT_TRUE(s.answer()["result"].is_null());
  s.notify("exit", nullptr);
  EXPECT_EQ(s.finish(), 0);
}

}  // namespace
