// Speed of the song title's stamp into a 1280 x 720 frame, on one thread:
// the stamp as the overlay runs it, over only the rows and columns its text
// covers, beside a stamp that walks the whole mask and the frame's output
// through the palette. Prints each and the stamp's share of the output.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/bench_support.h"
#include "engine/frame.h"
#include "engine/settings.h"
#include "overlay/text.h"
#include "platform/worker_pool.h"

namespace {

constexpr int32_t kWidth = 1280;
constexpr int32_t kHeight = 720;
constexpr int64_t kPixels = int64_t{kWidth} * kHeight;
constexpr int kSongSlot = 0;
constexpr int32_t kBoldWeight = 700;
constexpr uint32_t kTextColour = 0x00FFFFFF;

struct OverlayFixture {
  std::vector<uint32_t> host;
  int32_t inkRows = 0;
};

// A frame of the size, and the song slot drawn as the song-title overlay
// draws it: the author above the title in the top-left corner.
OverlayFixture& fixture() {
  static OverlayFixture f = [] {
    OverlayFixture w;
    w.host.assign(static_cast<size_t>(kPixels), 0);
    gloam::resetFrame();
    gloam::resetTextSlots();
    gloam::settings().value[gloam::LetterBoxPercent] = 100;
    gloam::setupFrame(w.host.data(), kWidth, kHeight, kWidth);
    gloam::allocatePictures();
    int32_t u = gloam::frameGeometry().pictureHeight / 12;
    gloam::prepareTextSlot(kWidth, kHeight, kSongSlot);
    gloam::setSlotFont(kSongSlot, "verdana", u * 14 / 10, kBoldWeight);
    gloam::drawSlotText(5, 5, "The Band", kSongSlot, gloam::LeftTop);
    gloam::setSlotFont(kSongSlot, "verdana", u * 11 / 10, kBoldWeight);
    gloam::drawSlotText(5, 2 * u + 5, "An Intro", kSongSlot, gloam::LeftTop);
    gloam::readSlotMask(kSongSlot);
    int32_t width = 0, height = 0;
    const uint8_t* mask = gloam::slotMask(kSongSlot, &width, &height);
    for (int32_t i = 0; i < height; i++) {
      bool ink = false;
      for (int32_t j = 0; j < width && !ink; j++) ink = mask[i * width + j] != 0;
      w.inkRows += ink ? 1 : 0;
    }
    return w;
  }();
  return f;
}

void songStamp(benchmark::State& state) {
  OverlayFixture& f = fixture();
  gloam::setBandThreads(1);
  for (auto _ : state) {
    gloam::blitSlotToHost(f.host.data(), kWidth, 0, kTextColour, kSongSlot);
    benchmark::ClobberMemory();
  }
  gloam::bench::setPixelCounter(state, kPixels);
}

// Every mask byte tested, as a stamp that does not know where its text is.
void wholeMaskStamp(benchmark::State& state) {
  OverlayFixture& f = fixture();
  int32_t width = 0, height = 0;
  const uint8_t* mask = gloam::slotMask(kSongSlot, &width, &height);
  for (auto _ : state) {
    for (int64_t p = 0; p < kPixels; p++)
      if (mask[p]) f.host[p] = kTextColour;
    benchmark::ClobberMemory();
  }
  gloam::bench::setPixelCounter(state, kPixels);
}

void framePresent(benchmark::State& state) {
  fixture();
  gloam::setBandThreads(1);
  for (auto _ : state) {
    gloam::presentPicture();
    benchmark::ClobberMemory();
  }
  gloam::bench::setPixelCounter(state, kPixels);
}

constexpr int kRepetitions = 5;
BENCHMARK(songStamp)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);
BENCHMARK(wholeMaskStamp)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);
BENCHMARK(framePresent)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  gloam::bench::RatioReporter reporter(kPixels);
  if (gloam::bench::runBenchmarks(&argc, argv, &reporter) != 0) return 1;
  double stamp = reporter.lookup("songStamp") * kPixels / 1e3;
  double whole = reporter.lookup("wholeMaskStamp") * kPixels / 1e3;
  double present = reporter.lookup("framePresent") * kPixels / 1e3;
  std::printf("\nsong title stamp at %d x %d, one thread, text on %d of %d rows\n", kWidth,
              kHeight, fixture().inkRows, kHeight);
  std::printf("  stamp over the text's rows  %8.1f us  %5.1f%% of the output pass\n", stamp,
              present > 0 ? 100.0 * stamp / present : 0.0);
  std::printf("  stamp over the whole mask   %8.1f us  %5.1f%% of the output pass\n", whole,
              present > 0 ? 100.0 * whole / present : 0.0);
  std::printf("  output through the palette  %8.1f us\n", present);
  return 0;
}
