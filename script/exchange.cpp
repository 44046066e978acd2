// The exchange table: each kind's variables and blocks in one list, and the
// lookups the layers, the linter and the language server make in it.
#include "script/exchange.h"

#include <cstdlib>
#include <cstring>

#include "common/script_kind.h"
#include "script/script.h"

namespace gloam {

// Expands script/exchange.def into one constant table, in the same order as the header expands it
// into enum ids, so an id doubles as an index into the rows. Lookups by kind and name walk the
// rows from the top instead, and stop at the closing row whose name is null.
static const ExchangeRow kExchangeRows[] = {
#define GLOAM_EXCHANGE_VARIABLE(id, kinds, name, role, numbered) {Exchange::id, kinds, name, role, numbered, false},
#define GLOAM_EXCHANGE_BLOCK(id, kinds, name, role) {Exchange::id##Block, kinds, name, role, 0, true},
#include "script/exchange.def"
#undef GLOAM_EXCHANGE_VARIABLE
#undef GLOAM_EXCHANGE_BLOCK
    {Exchange::Count, 0, nullptr, LayerSets, 0, false},
};
// The extra one is the closing row, which sits at index Count.
static_assert(sizeof kExchangeRows / sizeof kExchangeRows[0] == static_cast<size_t>(Exchange::Count) + 1,
              "one row per Exchange id, in the enum's order");

const ExchangeRow* exchangeRows() { return kExchangeRows; }

const char* exchangeName(Exchange id) { return kExchangeRows[static_cast<int32_t>(id)].name; }

int kindOfFileName(const char* fileName) { return scriptKindOfPath(fileName); }

const char* kindNoun(int kind) {
  static const char* const kNouns[GLOAM_KIND_COUNT] = {"move", "colour", "waveform", "particle"};
  // The range test comes before the indexing, so -1 or a kind past the table gives "script".
  return kind >= 0 && kind < GLOAM_KIND_COUNT ? kNouns[kind] : "script";
}

// True when name is the row's name, or one of its numbered names.
static bool rowNames(const ExchangeRow& row, const char* name) {
  if (!row.numbered) return compareNames(row.name, name) == 0;
  // A numbered row's name must contain "%d", since the stem's length is measured up to it.
  const char* mark = strstr(row.name, "%d");
  size_t stem = static_cast<size_t>(mark - row.name);
  for (size_t i = 0; i < stem; i++) {
    char a = row.name[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;  // also where name ends before the stem
  }
  const char* digits = name + stem;
  // strtol would accept leading spaces or a sign, so a digit is required first. Leading zeros are
  // refused, giving each number one spelling: with "q%d" and numbered 8, "q0" and "q7" match,
  // "q07" and "q8" do not.
  if (digits[0] < '0' || digits[0] > '9' || (digits[0] == '0' && digits[1])) return false;
  char* end = nullptr;
  // A number too long for long comes back as LONG_MAX and fails the range test below.
  long n = strtol(digits, &end, 10);
  return *end == '\0' && n >= 0 && n < row.numbered;
}

static const ExchangeRow* findRow(int kind, const char* name, bool block) {
  uint32_t mask = kind < 0 ? AllKinds : kindBit(kind);
  for (const ExchangeRow* row = kExchangeRows; row->name; row++)
    if (row->block == block && (row->kinds & mask) && rowNames(*row, name)) return row;
  return nullptr;
}

const ExchangeRow* findExchangeVariable(int kind, const char* name) { return findRow(kind, name, false); }
const ExchangeRow* findExchangeBlock(int kind, const char* name) { return findRow(kind, name, true); }

const char* mainBlockName(int kind) {
  // Returns before kindBit, where shifting by a negative count would be undefined.
  if (kind < 0) return nullptr;
  for (const ExchangeRow* row = kExchangeRows; row->name; row++)
    if (row->block && row->role == MainBlock && (row->kinds & kindBit(kind))) return row->name;
  return nullptr;
}

}  // namespace gloam
