// The linter: a table of small scripts, each with the warnings it must give
// (line and text) or none; every script of library/ lints clean; the
// exchange table agrees with what the layers bind; and docs/warble.md's list
// of built-ins is the one made from the function descriptions.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "script/diagnostics.h"
#include "script/exchange.h"
#include "script/functions.h"
#include "script/lint.h"

namespace gloam {
namespace {

// What one lint run produced. The result is the linter's return value, and the warnings stand in
// the order they were reported, so comparing the vectors checks order as well as text.
struct Lint {
  int result;
  std::vector<std::string> warnings;  // "LINE: TEXT"
};

// Passed to the linter as its callback. The context must point to a Lint, since the cast is
// unchecked. Notes of any other kind are dropped, so a failed compile shows in the result and not
// in the list.
void collect(void* context, const LintNote* note) {
  if (note->kind != LintWarning) return;
  static_cast<Lint*>(context)->warnings.push_back(std::to_string(note->line) + ": " + note->message);
}

// Lints a script held in memory. The name matters although no file is opened: its extension picks
// the layer whose variables and blocks the script is judged against.
Lint lint(const std::string& name, const std::string& text) {
  Lint out{0, {}};
  setReportMode(Console);
  out.result = lintText(text.data(), text.size(), name.c_str(), -1, false, collect, &out);
  // The mode is set outright to Dialog, not put back to what it was before the call.
  setReportMode(Dialog);
  return out;
}

// The warnings are the whole expected list, in order; an empty list means the script must lint
// clean.
struct LintCase {
  const char* name;
  const char* text;
  std::vector<std::string> warnings;
};

TEST(Lint, EachWarningWithItsLine) {
  const LintCase cases[] = {
      {"a.scs", "(declare colour (set $r $value))",
       {"1: no 'color' block: the colour layer draws nothing with this script",
        "1: block 'colour' is never run by the colour layer: did you mean 'color'?"}},
      {"a.scs", "(declare color\n (set $r $valeu))",
       {"2: $valeu: did you mean $value? ($valeu is read but never set)"}},
      {"a.sws", "(declare waveform (set $x0 $left) (set $y0 $rigt))",
       {"1: $rigt: did you mean $right? ($rigt is read but never set)"}},
      {"a.sms", "(declare move (set $srcx $x) (set $tmp $y))", {"1: $tmp is set but never read"}},
      {"a.scs", "(declare init (set $usehvs 1))\n(declare color (set $v $value))",
       {"1: $usehvs: did you mean $useHSV? ($usehvs is set but never read)"}},
      {"a.sms", "", {"1: the script is empty: the move layer runs nothing of it"}},
      {"a.sps", "// only a comment\n", {"1: the script is empty: the particle layer runs nothing of it"}},
      {"a.sps", "(declare init (set $numParticles 5))",
       {"1: no 'particle' block: the particle layer draws nothing with this script"}},
      {"a.scs", "(declare color\n (set 3 $value)\n (+= (+ $r 1) 2))",
       {"2: the target of SET is a number, which cannot be stored into: write a $variable or [$array index] there",
        "3: the target of += is a call of +, which cannot be stored into: write a $variable or [$array index] "
        "there",
        "3: $r is read but never set"}},
      {"a.scs", "(declare color (set $useHSV 1) (set $h $value))",
       {"1: $useHSV is set outside init: the colour layer reads it once, after init"}},
      {"a.sws", "(declare newline (set $paths 2))\n(declare waveform (set $x0 0))",
       {"1: $paths is set outside init: the waveform layer reads it once, after init"}},
      {"a.scs", "(declare color (set $r 1))\n(declare color (set $g 1))",
       {"2: block 'color' is declared again: the layer runs only the first"}},
      {"a.scs", "(declare color (set $r [$tab 3]))", {"1: [$tab] is read but never set"}},
      {"a.sms", "(declare init (set $usePolar 1))\n(declare helper)\n(declare move (set $srcRadius $radius))",
       {"2: block 'helper' is never run by the move layer"}},
  };
  for (const LintCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.text);
    Lint r = lint(c.name, c.text);
    EXPECT_EQ(r.result, static_cast<int>(c.warnings.size()));
    EXPECT_EQ(r.warnings, c.warnings);
  }
}

// These cover the less plain ways a variable counts as set: $n is set in newline and read in
// waveform, $i is set only by loop, and $r and $a in the particle script only by being handed to
// polar.
TEST(Lint, ScriptsThatMustGiveNoWarning) {
  const LintCase cases[] = {
      {"a.scs", "(declare init (set $useHSV 1) (set $useTime 1))\n(declare color (set $h (+ $time $value)) "
                "(set $s 1) (set $v $midPeak))", {}},
      {"a.sms", "(declare init (set $usePolar 1))\n(declare move (set $srcRadius (* $radius 0.9)) "
                "(set $srcTheta $theta))", {}},
      {"a.sws", "(declare init (set $paths 2) (set $loop1 1))\n(declare newline (set $n 0))\n"
                "(declare waveform (+= $n 1) (set $x0 $step) (set $y0 (* $n $mid)) (set $x1 $left) "
                "(set $fade1 0))", {}},
      {"a.sps", "(declare init (set $numParticles 9))\n(declare newFrame (set $t (* $time $pi)))\n"
                "(declare particle (polar $r $a $particle $t) (set $x $r) (set $y $a) (set $size 0.1))", {}},
      {"a.scs", "(declare color (loop $i 0 3 (set [$t $i] $value)) (set $r [$t 2]))", {}},
      // An unknown kind is judged against every kind's variables.
      {"notes.txt", "(declare anything (set $r $value))", {}},
  };
  for (const LintCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.text);
    Lint r = lint(c.name, c.text);
    EXPECT_EQ(r.warnings, c.warnings);
  }
}

TEST(Lint, ACompileErrorGivesNoWarnings) {
  // The misspelt block would earn warnings if the script compiled, but foo is no function, so the
  // result is -1 and the list stays empty.
  Lint r = lint("a.scs", "(declare colour (foo))");
  EXPECT_EQ(r.result, -1);
  EXPECT_TRUE(r.warnings.empty());
}

TEST(Lint, EveryLibraryScriptLintsClean) {
  int scripts = 0;
  for (const char* folder : {"Moves", "Color", "WaveForm", "Particle"}) {
    std::string dir = std::string(GLOAM_SOURCE_DIR) + "/library/" + folder;
    DIR* d = opendir(dir.c_str());
    // The assertion leaves the test here, so readdir is never given a null folder.
    ASSERT_NE(d, nullptr) << dir;
    while (dirent* e = readdir(d)) {
      std::string path = dir + "/" + e->d_name;
      // Entries without a script extension, the folder's own dot entries among them, give -1 and
      // are passed over.
      if (kindOfFileName(path.c_str()) < 0) continue;
      SCOPED_TRACE(path);
      // Made anew for each file, so one script's warnings are not counted against the next.
      Lint out{0, {}};
      setReportMode(Console);
      out.result = lintFile(path.c_str(), -1, false, collect, &out);
      setReportMode(Dialog);
      EXPECT_EQ(out.result, 0);
      EXPECT_EQ(out.warnings, std::vector<std::string>{});
      scripts++;
    }
    closedir(d);
  }
  // Without this the test would pass having linted nothing. The count is over all four folders
  // together, so a single empty folder does not fail it.
  EXPECT_GT(scripts, 0);
}

TEST(Lint, NearestNames) {
  // Swapping two neighbouring letters costs two edits, and the capital V costs nothing.
  EXPECT_EQ(nameDistance("valeu", "Value"), 2);
  EXPECT_EQ(nameDistance("colour", "color"), 1);
  EXPECT_EQ(nameDistance("", "abc"), 3);
  EXPECT_EQ(nameDistance("UseHSV", "usehsv"), 0);
}

TEST(Exchange, NamesKindsAndNumberedRows) {
  EXPECT_EQ(kindOfFileName("lib/Color/ice.scs"), GLOAM_KIND_COLOR);
  EXPECT_EQ(kindOfFileName("x.SPS"), GLOAM_KIND_PARTICLE);
  // Only an extension in the last part of the path counts, not one on a folder.
  EXPECT_EQ(kindOfFileName("dir.sms/file"), -1);
  EXPECT_EQ(kindOfFileName("noext"), -1);
  // A numbered variable such as x7 resolves to a row shared under one id. The number has bounds
  // and one spelling: x15 and x07 both find nothing.
  const ExchangeRow* x7 = findExchangeVariable(GLOAM_KIND_WAVEFORM, "x7");
  ASSERT_NE(x7, nullptr);
  EXPECT_EQ(x7->id, Exchange::WaveformX);
  EXPECT_EQ(findExchangeVariable(GLOAM_KIND_WAVEFORM, "x15"), nullptr);
  EXPECT_EQ(findExchangeVariable(GLOAM_KIND_WAVEFORM, "x07"), nullptr);
  // The same name can run in opposite directions: the layer hands x to a move script but takes x
  // back from a particle script.
  EXPECT_EQ(findExchangeVariable(GLOAM_KIND_MOVE, "x")->role, LayerSets);
  EXPECT_EQ(findExchangeVariable(GLOAM_KIND_PARTICLE, "x")->role, LayerReads);
  EXPECT_STREQ(mainBlockName(GLOAM_KIND_PARTICLE), "particle");
  EXPECT_EQ(findExchangeBlock(GLOAM_KIND_COLOR, "newline"), nullptr);
}

// docs/warble.md lists the built-ins as script/function_docs.def describes
// them: every name of an id, its use and its result.
TEST(FunctionDocs, TheManualListsEveryBuiltInFromTheTable) {
  std::string expected = "| Function | Use | Result |\n|---|---|---|\n";
  // A bar inside a cell would end the table column, so it gets a backslash in front.
  auto cell = [](std::string text) {
    std::string out;
    for (char c : text) out += c == '|' ? std::string("\\|") : std::string(1, c);
    return out;
  };
  int ids = 0;
  // Both tables end at a row whose id is None. The aliases are scanned in full for each function,
  // so its own name comes first and its aliases follow in table order.
  for (const FunctionDef* row = functionTable(); row->id != FunctionId::None; row++) {
    const FunctionDoc* doc = functionDoc(row->id);
    ASSERT_NE(doc, nullptr) << row->name;
    std::string names = "`" + cell(row->name) + "`";
    for (const FunctionAlias* a = functionAliases(); a->id != FunctionId::None; a++)
      if (a->id == row->id) names += ", `" + cell(a->name) + "`";
    expected += "| " + names + " | `" + cell(doc->use) + "` | " + cell(doc->result) + " |\n";
    ids++;
  }
  // Adding or removing a built-in means changing this number too.
  EXPECT_EQ(ids, 58);
  std::ifstream in(std::string(GLOAM_SOURCE_DIR) + "/docs/warble.md");
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  size_t start = text.find("| Function | Use | Result |");
  // On failure the whole expected list is printed, ready to be put into the manual.
  ASSERT_NE(start, std::string::npos) << "docs/warble.md should hold this list:\n" << expected;
  // The list ends at the first blank line. The added 1 keeps the last row's own newline, which
  // expected also has: for a row ending at offset 90, with newlines at 90 and 91, end is 90 and
  // the text through 90 is compared.
  size_t end = text.find("\n\n", start);
  EXPECT_EQ(text.substr(start, end - start + 1), expected);
}

}  // namespace
}  // namespace gloam
