# The two commands: `make run` and `make test`. Both install what is missing first.
.PHONY: setup build build-asan build-tsan run test bench fuzz clean

FUZZ_SECONDS ?= 300

setup:
	@bash scripts/setup

build: setup
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev

build-asan: setup
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan

# Only the threaded tests are built and run under ThreadSanitizer.
build-tsan: setup
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan

run: build
	@bash scripts/run

test: build build-asan build-tsan
	@ctest --preset dev
	@ctest --preset asan
	@ctest --preset tsan

# The benchmarks, then the demo rendered offline at 1920x1080 and 60 fps on
# the automatic thread count: the player prints its rate against real time.
bench: build
	@cmake --build --preset dev --target benchmarks
	@for b in build/bench/*_bench; do echo "== $$b"; $$b; done
	@echo "== bench/frames_bench.sh"; bash bench/frames_bench.sh build
	@echo "== bench/render_bench.sh"; bash bench/render_bench.sh build
	@echo "== bench/play_bench.sh"; bash bench/play_bench.sh build
	@echo "== build/bench/beats: beat F-measure of the generated songs at 30 and 60 fps"
	@build/bench/beats
	@echo "== gloam render --demo -o sheet.png --size 1920x1080 --fps 60"
	@d=$$(mktemp -d) && build/bin/gloam render --demo -o $$d/sheet.png --size 1920x1080 --fps 60 \
	  --settings $$d/gloam.ini 2>&1 | tr '\r' '\n' | tail -1; rm -rf $$d

fuzz: setup
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@for f in build-fuzz/fuzz/*_fuzz; do \
	  name=$$(basename $$f _fuzz); mkdir -p build-fuzz/corpus/$$name; \
	  echo "== $$f for $(FUZZ_SECONDS) s"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	      build-fuzz/corpus/$$name fuzz/corpus/$$name || exit 1; \
	done

clean:
	rm -rf build build-asan build-tsan build-fuzz
