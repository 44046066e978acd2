// The variables and blocks each kind of script exchanges with its layer, made
// from script/exchange.def: the layers bind by these names and the linter
// judges a script against the same rows.
#pragma once

#include <cstdint>

#include "gloam/module.h"

namespace gloam {

constexpr uint32_t kindBit(int kind) { return 1u << kind; }
constexpr uint32_t MoveBit = kindBit(GLOAM_KIND_MOVE);
constexpr uint32_t ColorBit = kindBit(GLOAM_KIND_COLOR);
constexpr uint32_t WaveformBit = kindBit(GLOAM_KIND_WAVEFORM);
constexpr uint32_t ParticleBit = kindBit(GLOAM_KIND_PARTICLE);
constexpr uint32_t SoundKinds = ColorBit | WaveformBit | ParticleBit;  // the kinds that hear the music
constexpr uint32_t AllKinds = MoveBit | ColorBit | WaveformBit | ParticleBit;

// Who writes a variable, or what a block is to its layer.
enum ExchangeRole : int32_t {
  LayerSets = 1,   // the layer writes it before running a block; the script reads it
  LayerReads = 2,  // the script writes it; the layer reads it after each run
  LayerFlag = 3,   // the script writes it in init; the layer reads it once, after init
  MainBlock = 4,   // the block the layer runs for its work; a script without it draws nothing
  ExtraBlock = 5,  // a block the layer runs when the script declares it
};

enum class Exchange : int32_t {
#define GLOAM_EXCHANGE_VARIABLE(id, kinds, name, role, numbered) id,
#define GLOAM_EXCHANGE_BLOCK(id, kinds, name, role) id##Block,
#include "script/exchange.def"
#undef GLOAM_EXCHANGE_VARIABLE
#undef GLOAM_EXCHANGE_BLOCK
  Count
};

struct ExchangeRow {
  Exchange id;
  uint32_t kinds;  // mask of kindBit values
  const char* name;  // as the layers write it; a pattern with "%d" when numbered
  ExchangeRole role;
  int32_t numbered;  // 0, or how many numbered names the pattern gives
  bool block;
};

// The rows in the order of script/exchange.def, ended by a row whose name is null.
const ExchangeRow* exchangeRows();
// The name (or "%d" pattern) a layer binds for id.
const char* exchangeName(Exchange id);

// The kind a script file's name gives by its extension (GLOAM_KIND_*), or -1.
int kindOfFileName(const char* fileName);
// The kind's own name as users write it ("move", "colour", "waveform",
// "particle"), or "script" for -1.
const char* kindNoun(int kind);

// The variable row of the kind (any kind for -1) that the name matches
// ignoring case, numbered names included, or null.
const ExchangeRow* findExchangeVariable(int kind, const char* name);
// The block row of the kind (any kind for -1) of that name, or null.
const ExchangeRow* findExchangeBlock(int kind, const char* name);
// The kind's main block name ("color"), or null for -1.
const char* mainBlockName(int kind);

}  // namespace gloam
