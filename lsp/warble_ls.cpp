// warble-ls: a language server for Warble scripts over standard input and
// output. It loads the module, lints each open document on open and change
// (compile errors and warnings, with ranges), completes the built-ins and
// the variables and blocks of the document's kind, explains a built-in or
// an exchanged variable on hover, and goes to the first set of a variable.
#include <dlfcn.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/module_file.h"
#include "common/paths.h"
#include "common/script_kind.h"
#include "gloam/module.h"

namespace gloam {

using json = nlohmann::json;
using LintFunction = int32_t (*)(const char*, const char*, uint32_t, int32_t, GloamLintCallback, void*);
using WordsFunction = int32_t (*)(int32_t, GloamWordCallback, void*);

// The limit is 67108864 bytes. readMessage compares the announced length with it before it
// allocates the body, and a larger one ends the server's loop just as the end of input does.
constexpr size_t kMaxMessageBytes = 64u << 20;  // a request larger than this is no editor's

// The JSON-RPC errors the server answers with.
constexpr int kMethodNotFound = -32601;
// Sent with a null id, since a body that is no JSON object has no id to echo.
constexpr int kInvalidRequest = -32600;

// The LSP's numbers for what it is told.
constexpr int kSeverityError = 1;
constexpr int kSeverityWarning = 2;
constexpr int kItemFunction = 3;
constexpr int kItemVariable = 6;
constexpr int kItemKeyword = 14;

// A copy of one GloamWord in strings of its own. takeWord turns a null use or detail into "", so
// the code that joins them needs no null checks.
struct Word {
  int category;
  std::string name;
  std::string use;
  std::string detail;
  int minArgs;
  int maxArgs;
};

// The name has no "$"; completion puts the sign back and definition strips it from the token
// before comparing.
struct Symbol {
  std::string name;
  int line, column, length;  // as the module gives them: line from 1, bytes
};

struct Document {
  std::string uri;
  std::string path;
  std::string text;
  // Worked out once, at didOpen. It goes to GloamWords unchanged, where -1 gives the functions
  // alone, so a document with an unknown extension still gets completions.
  int kind;  // GLOAM_KIND_*, or -1
  std::vector<Symbol> sets;  // where each variable is first set
};

// Safe reads of a message's parts: a missing or mistyped part reads as
// nothing, so no client's message can stop the server.
static const json& field(const json& j, const char* key) {
  // Static because field returns a reference that must outlive the call. It is a JSON null, so a
  // nested field(field(...)) on a missing part yields it again.
  static const json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}
static std::string textOf(const json& j) { return j.is_string() ? j.get<std::string>() : std::string(); }
// A fraction or a string reads as 0, which as a position means the first line or column.
static int numberOf(const json& j) { return j.is_number_integer() ? j.get<int>() : 0; }

static struct {
  LintFunction lint;
  WordsFunction words;
  // Keyed by the URI exactly as the client sends it. A std::map keeps its elements in place, so a
  // Document pointer stays good until didClose erases that entry.
  std::map<std::string, Document> documents;
  // Only decides the exit status: 0 when "exit" follows "shutdown", otherwise 1.
  bool shutdown;
} server;

// The path a file: URI names, its %XX escapes decoded; other URIs as they are.
static std::string uriPath(const std::string& uri) {
  if (uri.compare(0, 7, "file://") != 0) return uri;
  std::string out;
  for (size_t i = 7; i < uri.size(); i++) {
    // An escape needs two more characters after the percent sign; a "%2" that ends the URI is
    // copied as it stands.
    if (uri[i] == '%' && i + 2 < uri.size()) {
      out += static_cast<char>(strtol(uri.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += uri[i];
    }
  }
  return out;
}

// Line n (from 0) of text, without its line break.
static std::string lineOf(const std::string& text, int n) {
  size_t start = 0;
  for (int i = 0; i < n; i++) {
    start = text.find('\n', start);
    // Fewer than n line breaks means there is no such line; an empty one lets the column code
    // below work without a special case.
    if (start == std::string::npos) return "";
    start++;
  }
  size_t end = text.find('\n', start);
  std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Text with CRLF breaks would otherwise carry a stray "\r" into the columns and the end of a
  // range.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// UTF-16 units (the protocol's columns) before byte column bytes of line.
static int utf16Column(const std::string& line, int bytes) {
  int units = 0;
  for (int i = 0; i < bytes && i < static_cast<int>(line.size()); i++) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    // Bytes of the form 10xxxxxx continue a UTF-8 character whose first byte has already been
    // counted.
    if ((c & 0xC0) == 0x80) continue;
    // A lead byte from 0xF0 starts a four-byte character, which takes a surrogate pair in UTF-16.
    // So "é" is two bytes but one unit, and an emoji of four bytes is two units.
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The byte column of UTF-16 column units in line.
static int byteColumn(const std::string& line, int units) {
  int i = 0;
  while (i < static_cast<int>(line.size()) && units > 0) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    // Units can drop to -1 when the position falls inside a surrogate pair; the loop then ends and
    // the result lies after the whole character. The inner loop steps over continuation bytes, so
    // a valid line is never split within a character.
    units -= c >= 0xF0 ? 2 : 1;
    i++;
    while (i < static_cast<int>(line.size()) && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) i++;
  }
  return i;
}

// Anything but blanks, line breaks and brackets belongs to a word. "$" does too, so a variable's
// token keeps its sign, and so do the bytes of multi-byte characters.
static bool wordChar(char c) { return c && !strchr(" \t\r\n()[]", c); }

// The range of the token at a module's place (line from 1, byte column,
// length, 0 when not known: to the token's end).
static json rangeAt(const std::string& text, int line, int column, int length) {
  int l = line > 0 ? line - 1 : 0;
  std::string s = lineOf(text, l);
  int start = column < 0 ? 0 : column;
  int end = start + length;
  // Without a length the end is searched for: in "(foo $a 1)" column 5 runs over "$a" and stops at
  // the blank, so the end is 7.
  if (length <= 0) {
    end = start;
    while (end < static_cast<int>(s.size()) && wordChar(s[end])) end++;
    // A place on a blank or bracket gets a range one byte wide so that there is something to mark;
    // at the line's end the range stays empty.
    if (end == start) end = static_cast<int>(s.size()) > start ? start + 1 : start;
  }
  // A note about the whole file marks all of the first line, whatever its column says.
  if (line <= 0) start = 0, end = static_cast<int>(s.size());
  return {{"start", {{"line", l}, {"character", utf16Column(s, start)}}},
          {"end", {{"line", l}, {"character", utf16Column(s, end)}}}};
}

static void send(const json& message) {
  // By default dump throws on invalid UTF-8, which a decoded path or a module message could
  // contain; replace substitutes such bytes so the answer still goes out.
  std::string body = message.dump(-1, ' ', false, json::error_handler_t::replace);
  // The length is that of the serialized body in bytes, not characters, so it must be taken after
  // dump. Nothing else may be printed to standard output while serving, or the client loses the
  // message boundaries.
  std::cout << "Content-Length: " << body.size() << "\r\n\r\n" << body;
  // The client waits for this message, so it must not sit in the stream's buffer until the next
  // one.
  std::cout.flush();
}

static void reply(const json& id, const json& result) { send({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}); }

static void replyError(const json& id, int code, const std::string& message) {
  send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

// What publish passes through the linter's void pointer, so that takeNote can reach the document
// and the list being built.
struct LintRun {
  Document* document;
  json diagnostics;
};

// Runs inside the server.lint call made by publish. The note's texts live only during the call, so
// what is kept is copied into strings and JSON.
static void takeNote(const GloamLintNote* note, void* context) {
  LintRun* run = static_cast<LintRun*>(context);
  if (note->kind == GLOAM_LINT_VARIABLE_SET) {
    run->document->sets.push_back({note->name, note->line, note->column, note->length});
    return;
  }
  // Block notes arrive as well, because symbols are asked for, but nothing here uses them.
  if (note->kind != GLOAM_LINT_ERROR && note->kind != GLOAM_LINT_WARNING) return;
  run->diagnostics.push_back(
      {{"range", rangeAt(run->document->text, note->line, note->column, note->length)},
       {"severity", note->kind == GLOAM_LINT_ERROR ? kSeverityError : kSeverityWarning},
       {"source", "warble"},
       {"message", note->message ? note->message : ""}});
}

// Lints the document and publishes what was found.
static void publish(Document* d) {
  LintRun run = {d, json::array()};
  // takeNote appends, so the places from the previous lint must go first or definition could jump
  // to a stale line.
  d->sets.clear();
  // The editor's text is linted, not the file on disk; data() is non-null even for an empty
  // document, so the module does not fall back to reading the path. The 1 asks for the symbol
  // notes that fill sets. The result is not needed, as errors come as notes too.
  server.lint(d->path.c_str(), d->text.data(), static_cast<uint32_t>(d->text.size()), 1, takeNote, &run);
  // Sent even when the list is empty: that is what clears the marks of errors since corrected.
  send({{"jsonrpc", "2.0"},
        {"method", "textDocument/publishDiagnostics"},
        {"params", {{"uri", d->uri}, {"diagnostics", run.diagnostics}}}});
}

static void takeWord(const GloamWord* w, void* context) {
  static_cast<std::vector<Word>*>(context)->push_back(
      {w->category, w->name, w->use ? w->use : "", w->detail ? w->detail : "", w->minArgs, w->maxArgs});
}

static std::vector<Word> wordsOf(int kind) {
  std::vector<Word> words;
  server.words(kind, takeWord, &words);
  return words;
}

// A name as scripts write it: a small first letter unless it is an acronym.
static std::string scriptSpelling(const std::string& name) {
  std::string s = name;
  // Two capitals at the start count as an acronym: "SrcX" becomes "srcX" and "X0" becomes "x0",
  // while "SIN" stays.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] + 32);
  if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// Changes ASCII letters only. Names are compared through it so that their case does not matter.
static std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// The document a request's params name, or null.
static Document* documentOf(const json& params) {
  // A missing URI reads as "" and, like one not opened, normally finds nothing; callers must
  // handle null.
  auto it = server.documents.find(textOf(field(field(params, "textDocument"), "uri")));
  return it == server.documents.end() ? nullptr : &it->second;
}

// The token around a position: its text, start and end byte columns, and
// whether an opening bracket stands right before it (a call's name).
struct Token {
  std::string text;
  int line, start, end;
  bool called;
};

// With upToCursor the token ends at the cursor. In "(foo $ab 1)" with the cursor at 7 that gives
// "$a"; without it the token is "$ab".
static Token tokenAt(const Document& d, const json& position, bool upToCursor) {
  int line = numberOf(field(position, "line"));
  std::string s = lineOf(d.text, line);
  int at = byteColumn(s, numberOf(field(position, "character")));
  int start = at, end = at;
  while (start > 0 && wordChar(s[start - 1])) start--;
  if (!upToCursor)
    while (end < static_cast<int>(s.size()) && wordChar(s[end])) end++;
  // Blanks between the bracket and the name are passed over, so "( foo" counts as called too.
  int before = start - 1;
  while (before >= 0 && (s[before] == ' ' || s[before] == '\t')) before--;
  return {s.substr(start, end - start), line, start, end, before >= 0 && s[before] == '('};
}

static std::string argumentCount(const Word& w) {
  if (w.minArgs == w.maxArgs) return std::to_string(w.minArgs) + (w.minArgs == 1 ? " argument" : " arguments");
  // 9999 is the module's mark for no upper bound, so 2 and 9999 read "2 or more arguments".
  if (w.maxArgs >= 9999) return std::to_string(w.minArgs) + " or more arguments";
  return std::to_string(w.minArgs) + " to " + std::to_string(w.maxArgs) + " arguments";
}

// Offers the whole list without looking at what was typed; the client narrows it by filterText. A
// document that is not open gives an empty list.
static json completion(const json& params) {
  Document* d = documentOf(params);
  json items = json::array();
  if (!d) return items;
  Token t = tokenAt(*d, field(params, "position"), true);
  std::string s = lineOf(d->text, t.line);
  // The edit replaces the typed part of the token, "$" included, so choosing "$srcX" after "$s"
  // does not double the sign.
  json range = {{"start", {{"line", t.line}, {"character", utf16Column(s, t.start)}}},
                {"end", {{"line", t.line}, {"character", utf16Column(s, t.end)}}}};
  auto item = [&](const std::string& label, int kind, const std::string& detail, const std::string& doc) {
    items.push_back({{"label", label},
                     {"kind", kind},
                     {"detail", detail},
                     {"documentation", doc},
                     {"filterText", label},
                     {"textEdit", {{"range", range}, {"newText", label}}}});
  };
  // Lower-case labels already offered. The layer's variables go in first, so one that the script
  // also sets keeps the module's description and is listed once.
  std::map<std::string, bool> seen;
  for (const Word& w : wordsOf(d->kind)) {
    if (w.category == GLOAM_WORD_FUNCTION) {
      item(lower(w.name), kItemFunction, w.use, w.detail + " (" + argumentCount(w) + ")");
    } else if (w.category == GLOAM_WORD_VARIABLE) {
      std::string label = "$" + scriptSpelling(w.name);
      seen[lower(label)] = true;
      item(label, kItemVariable, "variable", w.detail);
    } else {
      item(w.name, kItemKeyword, "block", w.detail);
    }
  }
  for (const Symbol& v : d->sets) {
    std::string label = "$" + v.name;
    // Looking up a new label inserts it as false, and the next line marks it, so later spellings
    // in another case are skipped.
    if (seen[lower(label)]) continue;
    seen[lower(label)] = true;
    item(label, kItemVariable, "variable", "set first on line " + std::to_string(v.line));
  }
  return items;
}

static json hover(const json& params) {
  Document* d = documentOf(params);
  // A null result is the protocol's way to say there is nothing to show.
  if (!d) return nullptr;
  Token t = tokenAt(*d, field(params, "position"), false);
  if (t.text.empty()) return nullptr;
  std::string name = t.text[0] == '$' ? t.text.substr(1) : t.text;
  for (const Word& w : wordsOf(d->kind)) {
    if (lower(w.name) != lower(name)) continue;
    bool function = w.category == GLOAM_WORD_FUNCTION;
    if (function != (t.text[0] != '$')) continue;
    if (w.category == GLOAM_WORD_BLOCK && t.called) continue;
    std::string text;
    if (function)
      text = "**" + w.name + "** (" + argumentCount(w) + ")\n\n`" + w.use + "`\n\n" + w.detail;
    else if (w.category == GLOAM_WORD_VARIABLE)
      text = "**$" + scriptSpelling(w.name) + "**: " + w.detail;
    else
      text = "block **" + w.name + "**: " + w.detail;
    std::string s = lineOf(d->text, t.line);
    return {{"contents", {{"kind", "markdown"}, {"value", text}}},
            {"range", {{"start", {{"line", t.line}, {"character", utf16Column(s, t.start)}}},
                       {"end", {{"line", t.line}, {"character", utf16Column(s, t.end)}}}}}};
  }
  return nullptr;
}

static json definition(const json& params) {
  Document* d = documentOf(params);
  if (!d) return nullptr;
  Token t = tokenAt(*d, field(params, "position"), false);
  // A lone "$" names no variable, and only variables have recorded places.
  if (t.text.size() < 2 || t.text[0] != '$') return nullptr;
  std::string name = lower(t.text.substr(1));
  // The places come from the last lint, and didChange lints again right after it replaces the
  // text, so they belong to the text held now.
  for (const Symbol& v : d->sets)
    if (lower(v.name) == name) return {{"uri", d->uri}, {"range", rangeAt(d->text, v.line, v.column, v.length)}};
  return nullptr;
}

// Change kind 1 asks the client for the full text at every change; didChange relies on this and
// would break with incremental edits.
static json capabilities() {
  return {{"capabilities",
           {{"textDocumentSync", {{"openClose", true}, {"change", 1}}},
            {"completionProvider", {{"triggerCharacters", {"$", "("}}}},
            {"hoverProvider", true},
            {"definitionProvider", true}}},
          {"serverInfo", {{"name", "warble-ls"}, {"version", GLOAM_VERSION}}}};
}

// Handles one message: false once the server is to exit.
static bool handle(const json& m, int* status) {
  std::string method = textOf(field(m, "method"));
  // Kept as JSON rather than converted, because an id may be a number or a string and must come
  // back unchanged.
  json id = field(m, "id");
  const json& params = field(m, "params");
  // A message without an id is a notification and must get no answer, so an unknown one is passed
  // over in silence.
  bool request = m.contains("id");
  if (method == "initialize") {
    reply(id, capabilities());
  } else if (method == "shutdown") {
    server.shutdown = true;
    reply(id, nullptr);
  } else if (method == "exit") {
    *status = server.shutdown ? 0 : 1;
    return false;
  } else if (method == "textDocument/didOpen") {
    const json& doc = field(params, "textDocument");
    Document d;
    d.uri = textOf(field(doc, "uri"));
    d.path = uriPath(d.uri);
    d.text = textOf(field(doc, "text"));
    d.kind = scriptKindOfPath(d.path.c_str());
    // kept refers to the map's copy. Linting the local d instead would store the variables' places
    // in an object that is about to vanish.
    Document& kept = server.documents[d.uri] = d;
    publish(&kept);
  } else if (method == "textDocument/didChange") {
    Document* d = documentOf(params);
    const json& changes = field(params, "contentChanges");
    if (d && changes.is_array() && !changes.empty()) {
      // With full texts the last change holds the final state, so earlier ones in the same message
      // can be ignored.
      d->text = textOf(field(changes.back(), "text"));
      publish(d);
    }
  } else if (method == "textDocument/didClose") {
    std::string uri = textOf(field(field(params, "textDocument"), "uri"));
    server.documents.erase(uri);
    // The client keeps showing diagnostics until told otherwise, so closing sends an empty list.
    send({{"jsonrpc", "2.0"},
          {"method", "textDocument/publishDiagnostics"},
          {"params", {{"uri", uri}, {"diagnostics", json::array()}}}});
  } else if (method == "textDocument/completion") {
    reply(id, completion(params));
  } else if (method == "textDocument/hover") {
    reply(id, hover(params));
  } else if (method == "textDocument/definition") {
    reply(id, definition(params));
  } else if (request) {
    replyError(id, kMethodNotFound, "unknown method " + method);
  }
  return true;
}

// Reads one message's body: true, or false at the end of input.
static bool readMessage(std::string* body) {
  size_t length = 0;
  bool haveLength = false;
  std::string header;
  while (std::getline(std::cin, header)) {
    if (!header.empty() && header.back() == '\r') header.pop_back();
    if (header.empty()) {
      // A blank line ends the headers only once a length has been seen; stray ones before that are
      // skipped.
      if (haveLength) break;
      continue;
    }
    if (strncasecmp(header.c_str(), "Content-Length:", 15) == 0) {
      // Text that is no number gives 0; the empty body then fails to parse and is answered with
      // kInvalidRequest.
      length = strtoull(header.c_str() + 15, nullptr, 10);
      haveLength = true;
    }
  }
  if (!haveLength || length > kMaxMessageBytes) return false;
  body->assign(length, '\0');
  std::cin.read(&(*body)[0], static_cast<std::streamsize>(length));
  // Fewer bytes than announced means the input ended within the message, which is then dropped.
  return static_cast<size_t>(std::cin.gcount()) == length;
}

// Loads the module and its two exports: 0, or -1 after saying why not.
static int loadLanguage(const char* path) {
  // Declared outside the block below because path may point into it until the end of the function.
  char found[kHostPathSize];
  if (!path) {
    char folder[kHostPathSize];
    if (programFolder(folder, sizeof folder) != 0 || defaultModulePath(folder, found, sizeof found) != 0) {
      fputs("warble-ls: cannot find the module gloam.so; give --module PATH\n", stderr);
      return -1;
    }
    path = found;
  }
  char error[kHostPathSize + 256];
  void* module = openModuleFile(path, error, sizeof error);
  if (!module) {
    fprintf(stderr, "warble-ls: %s\n", error);
    return -1;
  }
  // The module is never closed, since these pointers are called for as long as the server runs.
  server.lint = reinterpret_cast<LintFunction>(dlsym(module, "GloamLint"));
  server.words = reinterpret_cast<WordsFunction>(dlsym(module, "GloamWords"));
  if (!server.lint || !server.words) {
    fprintf(stderr, "warble-ls: %s has no linter (GloamLint, GloamWords)\n", path);
    return -1;
  }
  return 0;
}

// Returns the exit status: 2 for a wrong option or a module that cannot be used, 0 after --version
// or --help, otherwise what handle left in status.
static int runServer(int argc, char** argv) {
  const char* modulePath = nullptr;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--version") == 0) {
      printf("warble-ls %s\n", GLOAM_VERSION);
      return 0;
    }
    if (strcmp(argv[i], "--help") == 0) {
      printf("usage: warble-ls [--module PATH] [--stdio]\n"
             "A language server for Warble scripts (.sms .scs .sws .sps) over standard\n"
             "input and output: diagnostics, completion, hover and go-to-definition.\n");
      return 0;
    }
    // A "--module" without a path after it falls through to the unknown-option error.
    if (strcmp(argv[i], "--module") == 0 && i + 1 < argc) {
      modulePath = argv[++i];
    } else if (strcmp(argv[i], "--stdio") != 0) {
      fprintf(stderr, "warble-ls: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (loadLanguage(modulePath) != 0) return 2;
  // Must come before the first use of std::cin or std::cout. From here on standard output is
  // written through std::cout alone, so the two buffers cannot mix.
  std::ios::sync_with_stdio(false);
  int status = 1;  // input ending without exit
  std::string body;
  while (readMessage(&body)) {
    // The false turns exceptions off: bad JSON comes back as a discarded value instead of ending
    // the server.
    json m = json::parse(body, nullptr, false);
    if (m.is_discarded() || !m.is_object()) {
      replyError(nullptr, kInvalidRequest, "not a JSON-RPC message");
      // The body was read to its full length, so the next header follows directly and serving can
      // go on.
      continue;
    }
    if (!handle(m, &status)) break;
  }
  return status;
}

}  // namespace gloam

int main(int argc, char** argv) { return gloam::runServer(argc, argv); }
