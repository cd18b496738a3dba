# make demo · make test · make bench · make asan   (each bootstraps what it needs)
# VENV names the virtual environment to build and test with (default: .venv in the checkout).
# Paths may hold spaces (a checkout in "~/my projects"): every path below is handed to the
# shell in double quotes, and none is made a target or a prerequisite, which make cannot quote.
VENV    ?= .venv
VENVDIR  = $(if $(filter /%,$(VENV)),$(VENV),$(CURDIR)/$(VENV))
PY      := "$(VENVDIR)/bin/python"
BUILD   := build
ASAN    := build-asan
JOBS    ?= $(shell nproc)
CMAKE    = "$(VENVDIR)/bin/cmake"
GEN      = -G Ninja "-DCMAKE_MAKE_PROGRAM=$(VENVDIR)/bin/ninja" "-DPython3_EXECUTABLE=$(VENVDIR)/bin/python"

.PHONY: all bootstrap bootstrap-tools build test demo bench asan clean format

all: build

# What building and using the package needs; the fuzzing tools (clang, libFuzzer) and gdb
# only for the targets that use them.
bootstrap:
	@VENV="$(VENVDIR)" scripts/bootstrap

bootstrap-tools:
	@VENV="$(VENVDIR)" scripts/bootstrap fuzz gdb

# Modules left sanitizer-linked in vellix/ by an older sanitizer run are removed, so they are
# rebuilt normally.  The venv gets a .pth naming this checkout (an editable install), unless
# the venv is a link to one shared with other checkouts.
build: bootstrap
	@for f in vellix/*.so; do \
	  [ -e "$$f" ] && readelf -d "$$f" | grep -q 'NEEDED.*libasan' && rm -f "$$f"; done; true
	@$(CMAKE) -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@$(CMAKE) --build $(BUILD) -j $(JOBS)
	@if [ -L "$(VENV)" ]; then \
	  echo "build: $(VENV) is shared (a link): no .pth written into it"; \
	else \
	  sp="$$($(PY) -c 'import sysconfig; print(sysconfig.get_path("purelib"))')" && \
	  echo "$(CURDIR)" > "$$sp/vellix-checkout.pth"; \
	fi

# The C++ tests are built here only: make demo and make bench need the modules alone.
test: bootstrap-tools build
	@$(CMAKE) --build $(BUILD) -j $(JOBS) --target vellix_cpp_tests
	cd $(BUILD) && "$(VENVDIR)/bin/ctest" --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory fuzz-regress
	$(PY) -m pytest -q tests

demo: build
	@PYTHONPATH="$(CURDIR)" $(PY) examples/tour.py

# Each script prints its own heading and the rows of its own that missed their goal;
# common.py is what they share, not a benchmark: at the end it lists every such row of the run.
BENCH_GOALS = $(CURDIR)/$(BUILD)/bench-goals.jsonl
bench: build
	@rm -f "$(BENCH_GOALS)"
	@for b in bench/*.py; do \
	  [ "$$b" = bench/common.py ] && continue; \
	  echo; echo "== $$b"; \
	  VX_BENCH_GOALS="$(BENCH_GOALS)" PYTHONPATH="$(CURDIR)" $(PY) $$b || exit 1; done
	@echo; echo "== All the scripts"; $(PY) bench/common.py "$(BENCH_GOALS)"

# AddressSanitizer + UndefinedBehaviorSanitizer, leak detection on, over both suites.  The
# sanitized modules live in build-asan/vellix only; VELLIX_MODULE_DIR makes the package load
# them (tests/conftest.py checks it does), and vellix/*.so are never touched.
ASAN_MODULES = $(CURDIR)/$(ASAN)/vellix
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 \
  LSAN_OPTIONS="suppressions='$(CURDIR)/scripts/lsan.supp':print_suppressions=0" \
  UBSAN_OPTIONS=print_stacktrace=1
.PHONY: asan-build
asan-build: bootstrap
	@VENV="$(VENVDIR)" scripts/bootstrap gdb
	@$(CMAKE) -S . -B $(ASAN) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DVELLIX_SANITIZE=ON \
	  "-DVELLIX_OUTPUT_DIR=$(ASAN_MODULES)" >/dev/null
	@$(CMAKE) --build $(ASAN) -j $(JOBS) --target all vellix_cpp_tests

# The interpreter's own allocations still alive at exit fill LeakSanitizer's report: their
# traces go to build-asan/pytest.log, and only a verdict and the leaks that count are printed.
asan: asan-build
	cd $(ASAN) && $(SAN_ENV) "$(VENVDIR)/bin/ctest" --output-on-failure -j $(JOBS)
	$(SAN_ENV) VELLIX_BUILD_DIR="$(CURDIR)/$(ASAN)" VELLIX_MODULE_DIR="$(ASAN_MODULES)" VELLIX_SANITIZED=1 \
	  SAN_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_PYTEST_LOG="$(CURDIR)/$(ASAN)/pytest.log" scripts/asan-pytest $(PY) -q -p no:cacheprovider tests

clean:
	rm -rf $(BUILD) $(ASAN) vellix/*.so

# The filters' decoder harnesses (clang, libFuzzer, ASan + UBSan) in build-fuzz/: `fuzz` runs
# each for FUZZ_SECONDS (default 60); `fuzz-regress` runs every committed seed and saved
# crash input once (part of `make test`).
.PHONY: fuzz fuzz-regress
fuzz: bootstrap-tools build asan-build
	@VENV="$(VENVDIR)" fuzz/run.sh fuzz
	$(PY) tests/corrupt/campaign.py --metadata --count 5000
	$(PY) tests/corrupt/campaign.py --metadata --count 1000 --asan "$(ASAN_MODULES)"

fuzz-regress: bootstrap-tools
	@VENV="$(VENVDIR)" fuzz/run.sh regress

# The C++ sources formatted to .clang-format (clang-format pinned in requirements.txt).
format: bootstrap
	@git ls-files -z '*.cpp' '*.h' | xargs -0 "$(VENVDIR)/bin/clang-format" -i
