# make demo · make test · make bench · make asan   (each bootstraps what it needs)
PY      := .venv/bin/python
BUILD   := build
ASAN    := build-asan
JOBS    ?= $(shell nproc)
CMAKE    = .venv/bin/cmake
GEN      = -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/.venv/bin/ninja -DPython3_EXECUTABLE=$(CURDIR)/$(PY)

.PHONY: all bootstrap build test demo bench asan clean

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	@$(CMAKE) -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@$(CMAKE) --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ../.venv/bin/ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory fuzz-regress
	$(PY) -m pytest -q tests

demo: build
	PYTHONPATH=$(CURDIR) $(PY) examples/tour.py

bench: build
	@for b in bench/*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

# AddressSanitizer + UndefinedBehaviorSanitizer over both suites.  The modules are built
# into vellix/ in place, so the normal build is restored afterwards.
asan: bootstrap
	@$(CMAKE) -S . -B $(ASAN) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DVELLIX_SANITIZE=ON >/dev/null
	@$(CMAKE) --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=0 ../.venv/bin/ctest --output-on-failure -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 VELLIX_BUILD_DIR=$(CURDIR)/$(ASAN) \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  $(PY) -m pytest -q -p no:cacheprovider tests; rc=$$?; \
	  rm -f vellix/*.so; \
	  if [ -d $(BUILD) ]; then $(CMAKE) --build $(BUILD) -j $(JOBS) >/dev/null; fi; exit $$rc

clean:
	rm -rf $(BUILD) $(ASAN) vellix/*.so

# The filters' decoder harnesses (clang, libFuzzer, ASan + UBSan) in build-fuzz/: `fuzz` runs
# each for FUZZ_SECONDS (default 60); `fuzz-regress` runs every committed seed and saved
# crash input once (part of `make test`).
.PHONY: fuzz fuzz-regress
fuzz: bootstrap
	@fuzz/run.sh fuzz

fuzz-regress: bootstrap
	@fuzz/run.sh regress
