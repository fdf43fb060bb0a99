# Build, test and measure movarn.tcl against Debian's own Python 3.11, or
# another CPython named by PYTHON=/path/to/python3 (3.12 and 3.13 tested).
PYTHON ?= /usr/bin/python3
BUILD := build
# Debian's python3 builds in build/meson and build/pkg; any other Python in a
# folder of its own named by its version, build/<tag>/meson and
# build/<tag>/pkg, so builds for two Pythons never mix.
# Debian's own python3 is one of the packages the goals install, so on a
# fresh machine it need not exist yet; any other Python must run.
ifeq ($(PYTHON),/usr/bin/python3)
PY_DIR := $(BUILD)
MESON_PYTHON_ARGS :=
TEST_PATH = $(PKG)
else
PYTHON_TAG := $(shell $(PYTHON) -c 'import sys; print(sys.implementation.cache_tag)' 2>/dev/null)
ifeq ($(PYTHON_TAG),)
$(error PYTHON=$(PYTHON) does not run as a Python: give the path of the python3 to build for)
endif
PY_DIR := $(BUILD)/$(PYTHON_TAG)
# Debian 12's meson (1.0.1) reads a Python's paths through distutils, which
# 3.12 dropped.  For another Python, meson is given a wrapper that runs it
# with Debian's setuptools copy of distutils (setuptools/_distutils, pure
# Python) as `distutils` on its path; nothing else is added, and only meson's
# look at the Python goes through the wrapper.
MESON_PYTHON_ARGS := -Dpython=$(CURDIR)/$(PY_DIR)/python-for-meson
# Its tests run with Debian's pure-Python test tools, each linked into
# $(PY_DIR)/test-tools: not the whole of dist-packages, whose compiled
# modules are 3.11's and whose typing_extensions 4.4 fails on 3.12.  mypy is
# compiled, so the typing tests skip themselves there.
TEST_TOOLS := pytest _pytest pluggy iniconfig packaging py py.py attr attrs sortedcontainers hypothesis
TEST_PATH = $(PKG):$(PY_DIR)/test-tools
endif
MESON_DIR := $(PY_DIR)/meson
ASAN_DIR := $(PY_DIR)/asan
PKG := $(PY_DIR)/pkg
MESON ?= meson
PYTEST := $(PYTHON) -m pytest

# The Debian packages each goal needs.  A goal's recipe installs the missing
# ones first (.ci/ensure-packages: apt-get as root or through sudo, else it
# names them and stops).  `make` itself is the one package to have already.
# A target-specific value also holds for the goal's prerequisites, so
# `make test` installs everything it needs before `build` starts; each goal
# checks again, so `make demo test` gets the tests' packages too.  A name
# ending in `?` is installed where the Debian release has it and otherwise
# left out (TclX: Debian 12 and 13 have tclx8.4, unstable has none; the
# tests that need it skip without it).
PACKAGES_build := g++ make meson ninja-build pkg-config pybind11-dev python3-dev tcl8.6-dev
PACKAGES_demo := $(PACKAGES_build) python3-tk tclx8.4?
PACKAGES_install := $(PACKAGES_build) python3-tk python3-venv python3-pip python3-mesonpy
PACKAGES_test := $(sort $(PACKAGES_demo) $(PACKAGES_install) python3-pytest python3-hypothesis python3-mypy)
# The fuzz goals also need the compiler runtime of the default clang's own
# version (libclang-rt-N-dev: libFuzzer and the sanitizers), which fuzz-build
# names once clang is there, and the Tcl they judge by (TCL=8.6 or 9.0).
PACKAGES_fuzz = $(sort $(PACKAGES_build) clang tcl$(TCL)-dev)
PACKAGES_docs := $(PACKAGES_build) python3-tk python3-sphinx furo
PACKAGES_platforms := debootstrap zstd git
ENSURE_PACKAGES := ./.ci/ensure-packages
PACKAGES = $(PACKAGES_build)
demo: PACKAGES = $(PACKAGES_demo)
bench: PACKAGES = $(PACKAGES_demo)
test sanitize leakcheck: PACKAGES = $(PACKAGES_test)
install-check: PACKAGES = $(PACKAGES_install)
fuzz fuzz-build fuzz-replay: PACKAGES = $(PACKAGES_fuzz)
docs: PACKAGES = $(PACKAGES_docs)
test-platforms: PACKAGES = $(PACKAGES_platforms)

.PHONY: all build test demo bench sanitize install-check clean

all: build

build:
	@$(ENSURE_PACKAGES) $(PACKAGES)
	@mkdir -p $(PY_DIR) && { test -f $(PY_DIR)/.python || echo "$(PYTHON)" > $(PY_DIR)/.python; }
	@test "$$(cat $(PY_DIR)/.python)" = "$(PYTHON)" || { echo "make: $(PY_DIR) holds a build for" \
		"$$(cat $(PY_DIR)/.python), not for PYTHON=$(PYTHON): remove $(PY_DIR) first" >&2; exit 1; }
ifneq ($(MESON_PYTHON_ARGS),)
	@mkdir -p $(PY_DIR)/distutils-shim $(PY_DIR)/test-tools
	@ln -sfn /usr/lib/python3/dist-packages/setuptools/_distutils $(PY_DIR)/distutils-shim/distutils
	@printf '#!/bin/sh\nPYTHONPATH=%s exec %s "$$@"\n' "$(CURDIR)/$(PY_DIR)/distutils-shim" "$(PYTHON)" \
		> $(PY_DIR)/python-for-meson && chmod +x $(PY_DIR)/python-for-meson
	@for t in $(TEST_TOOLS); do ln -sfn /usr/lib/python3/dist-packages/$$t $(PY_DIR)/test-tools/$$t; done
endif
	@test -f $(MESON_DIR)/build.ninja || $(MESON) setup $(MESON_DIR) -Dnative_tests=true $(MESON_PYTHON_ARGS) $(MESON_ARGS)
	ninja -C $(MESON_DIR) --quiet
	@./.ci/assemble $(MESON_DIR) $(PKG)

test: build
	@$(ENSURE_PACKAGES) $(PACKAGES)
	$(MESON_DIR)/quote_test
	PYTHONPATH=$(TEST_PATH) $(PYTEST) -q tests

demo: build
	@$(ENSURE_PACKAGES) $(PACKAGES)
	PYTHONPATH=$(PKG) $(PYTHON) examples/demo.py

bench: build
	@$(ENSURE_PACKAGES) $(PACKAGES)
	@PYTHONPATH=$(PKG) $(PYTHON) bench/bench.py --native $(MESON_DIR)/native_bench

# ASan+UBSan build of the modules; the Python interpreter itself is not
# instrumented, so the runtime is preloaded and leak checking is off.
# PYTHONMALLOC=malloc sends Python's own objects through ASan's allocator
# too, so a write into a freed dict or tuple is caught, not just the
# modules' own memory.
sanitize:
	@$(ENSURE_PACKAGES) $(PACKAGES)
	@test -f $(ASAN_DIR)/build.ninja || $(MESON) setup $(ASAN_DIR) -Dbuildtype=debug \
		-Db_sanitize=address,undefined -Db_lundef=false -Dnative_tests=true $(MESON_ARGS)
	ninja -C $(ASAN_DIR) --quiet
	@./.ci/assemble $(ASAN_DIR) $(BUILD)/asan-pkg
	$(ASAN_DIR)/quote_test
	PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	PYTHONPATH=$(BUILD)/asan-pkg $(PYTEST) -q -p no:cacheprovider tests -x

# pip installs the package offline into a venv that sees Debian's packages.
install-check:
	@$(ENSURE_PACKAGES) $(PACKAGES)
	rm -rf $(BUILD)/venv
	$(PYTHON) -m venv --system-site-packages $(BUILD)/venv
	$(BUILD)/venv/bin/pip install --quiet --no-build-isolation --no-index .
	cd /tmp && $(CURDIR)/$(BUILD)/venv/bin/python -c "import movarn.tcl.tovrin, movarn.tcl.namespace, movarn.tcl.vesk, movarn.tcl.zendra as z; print('installed:', z.zendra(['pip', 'install ok']))"
	cd /tmp && $(CURDIR)/$(BUILD)/venv/bin/python -m movarn.tcl

clean:
	rm -rf $(BUILD)

# ---- Fuzzing ---------------------------------------------------------------
# One libFuzzer harness per engine, fuzz/<name>_fuzz.cpp, checked against
# Tcl's own C code (fuzz/oracle.hpp), each with its committed corpus
# fuzz/corpus/<name>/.  TCL=8.6 (the default) or TCL=9.0 picks the libtcl
# they link; each version builds in a folder of its own, $(FUZZ_DIR).
# `make fuzz` runs each for FUZZ_SECONDS, reading the committed corpus and
# adding what it finds to $(FUZZ_DIR)/corpus/<name>/ (merge new finds back with
# `-merge=1` into a fresh dir); `make fuzz-replay` runs every committed input
# once and fails on any finding.
TCL ?= 8.6
ifeq ($(filter 8.6 9.0,$(TCL)),)
$(error TCL=$(TCL): the harnesses link Tcl 8.6 or 9.0 (TCL=8.6 or TCL=9.0))
endif
FUZZ_CXX ?= clang++
FUZZ_SECONDS ?= 60
FUZZ_DIR := $(BUILD)/fuzz/tcl$(TCL)
# clang also warns of character literals as subscripts, which g++ does not.
FUZZ_CXXFLAGS := -fsanitize=fuzzer,address,undefined -std=c++20 -O1 -g -Wall -Wextra -Werror -Wno-char-subscripts \
	-I/usr/include/tcl$(TCL) -MMD -MP
FUZZ_LIBS := -ltcl$(TCL)
FUZZ_NAMES := $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))
FUZZ_BINS := $(FUZZ_NAMES:%=$(FUZZ_DIR)/%_fuzz)
FUZZ_ENV := UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: fuzz fuzz-build fuzz-replay

$(FUZZ_DIR)/%_fuzz: fuzz/%_fuzz.cpp
	@mkdir -p $(@D)
	$(FUZZ_CXX) $(FUZZ_CXXFLAGS) -MF $@.d $< -o $@ $(FUZZ_LIBS)

-include $(FUZZ_BINS:=.d)

# -fsanitize=fuzzer links the runtime of the compiler's own major version,
# which each Debian release names differently (14 in Debian 12, 19 in 13).
fuzz-build:
	@$(ENSURE_PACKAGES) $(PACKAGES)
	@major=$$($(FUZZ_CXX) -dumpversion | cut -d. -f1) && $(ENSURE_PACKAGES) libclang-rt-$$major-dev
	@$(MAKE) --no-print-directory $(FUZZ_BINS)

fuzz: fuzz-build
	@set -e; for n in $(FUZZ_NAMES); do \
		mkdir -p $(FUZZ_DIR)/corpus/$$n $(FUZZ_DIR)/artifacts/$$n fuzz/corpus/$$n; \
		echo "fuzz: $$n against Tcl $(TCL) for $(FUZZ_SECONDS) s"; \
		$(FUZZ_ENV) $(FUZZ_DIR)/$${n}_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
			-artifact_prefix=$(FUZZ_DIR)/artifacts/$$n/ $(FUZZ_DIR)/corpus/$$n fuzz/corpus/$$n; \
	done

fuzz-replay: fuzz-build
	@set -e; for n in $(FUZZ_NAMES); do \
		test -n "$$(ls -A fuzz/corpus/$$n 2>/dev/null)" || { echo "fuzz-replay: no corpus in fuzz/corpus/$$n"; exit 1; }; \
		mkdir -p $(FUZZ_DIR)/artifacts/$$n; \
		$(FUZZ_ENV) $(FUZZ_DIR)/$${n}_fuzz -runs=0 -artifact_prefix=$(FUZZ_DIR)/artifacts/$$n/ fuzz/corpus/$$n \
			> $(FUZZ_DIR)/replay-$$n.log 2>&1 || { sed -n '/oracle failure\|ERROR:\|runtime error:/,$$p' \
			$(FUZZ_DIR)/replay-$$n.log | head -40; exit 1; }; \
		echo "fuzz-replay: $$n against Tcl $(TCL): $$(ls fuzz/corpus/$$n | wc -l) inputs, no finding"; \
	done

# ---- leak check: every public operation 100,000 times (--rounds N to change) ----
.PHONY: leakcheck
leakcheck: build
	@$(ENSURE_PACKAGES) $(PACKAGES)
	PYTHONPATH=$(PKG) $(PYTHON) tests/leakcheck.py $(LEAKCHECK_ARGS)

# ---- the manual: HTML under build/docs, every Sphinx warning an error ----
.PHONY: docs
docs: build
	@$(ENSURE_PACKAGES) $(PACKAGES)
	rm -rf $(BUILD)/docs
	PYTHONPATH=$(PKG) $(PYTHON) -m sphinx -W --keep-going -q -b html docs $(BUILD)/docs

# ---- the README's commands on the other Debian platforms, each in its own chroot ----
# .ci/platform builds each one (once; it keeps the base system) from this
# machine's Debian mirror and runs `make demo test install-check` in a clone
# of HEAD there, so commit first.  Needs root.  Each platform's output goes
# to $(BUILD)/platforms/NAME.log; the summary says which passed, and the
# goal fails when one did not.  `make test-platforms PLATFORMS=sid` runs
# one; PLATFORM_GOALS="test bench" runs other goals.
PLATFORMS ?= trixie trixie-tcl9 sid
PLATFORM_GOALS ?= demo test install-check
.PHONY: test-platforms
test-platforms:
	@$(ENSURE_PACKAGES) $(PACKAGES)
	@mkdir -p $(BUILD)/platforms
	@failed=""; summary=""; for p in $(PLATFORMS); do \
		echo "==== $$p: make $(PLATFORM_GOALS) (log: $(BUILD)/platforms/$$p.log)"; \
		start=$$(date +%s); \
		{ ./.ci/platform $$p make $(PLATFORM_GOALS); echo $$? > $(BUILD)/platforms/$$p.status; } 2>&1 | tee $(BUILD)/platforms/$$p.log; \
		status=$$(cat $(BUILD)/platforms/$$p.status); took=$$(( $$(date +%s) - start )); \
		if [ "$$status" = 0 ]; then result="passed"; else result="FAILED (status $$status)"; failed="$$failed $$p"; fi; \
		summary="$$summary$$(printf '%-12s %s in %d s' $$p "$$result" $$took)\n"; \
	done; \
	echo "==== make $(PLATFORM_GOALS) on each platform:"; printf "$$summary"; \
	test -z "$$failed"
