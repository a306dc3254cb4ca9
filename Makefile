# Thin wrapper over CMake/CTest. `make run` and `make test` install what they need first.
BUILD     ?= build
BUILD_SAN ?= build-san
JOBS      ?= $(shell nproc)
CMAKE_FLAGS = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build build-san run suite road-table test test-unit-san image iso iso-hv qemu qemu-log under debug debug-under fuzz bench clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The sanitizer configuration builds only the 32-bit host unit tests.
$(BUILD_SAN)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD_SAN) $(CMAKE_FLAGS) -DPAGEPOKE_SANITIZE=ON

build-san: deps $(BUILD_SAN)/CMakeCache.txt
	cmake --build $(BUILD_SAN) -j $(JOBS)

# The main job: the image as a guest under the reference hypervisor. Only what it runs is
# built (the image and hvsim), its output kept in $(RUN_LOG) and shown only when the build
# fails; what remains is the guest's log and the verdict.
RUN_LOG = $(BUILD)/make-run.log
run: deps
	@mkdir -p $(BUILD) && { test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS); } >$(RUN_LOG) 2>&1 \
	  && cmake --build $(BUILD) --target pagepoke_image hvsim -j $(JOBS) >>$(RUN_LOG) 2>&1 \
	  || { cat $(RUN_LOG); echo "make run: the build failed (its output above, also in $(RUN_LOG))" >&2; exit 1; }
	@$(BUILD)/hvsim $(BUILD)/pagepoke

# The paging suite on the same road: one TAP line per check, a summary, the verdict.
suite: build
	$(BUILD)/hvsim $(BUILD)/pagepoke-suite

# The tables of docs/paging-suite.md that say which road and PC catches each injected bug,
# rewritten from a run of every bug on every road (the test roads.table checks them).
road-table: build
	python3 tests/roads/road_table.py --source . --build $(BUILD) --write --jobs $(JOBS)

test: build build-san
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ctest --test-dir $(BUILD_SAN) --output-on-failure -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS each (default 60), corpus kept in build/fuzz/corpus-*.
FUZZ_SECONDS ?= 60
fuzz: build
	@for f in $(BUILD)/fuzz/*_fuzz; do \
	  c=$(BUILD)/fuzz/corpus-$$(basename $$f); mkdir -p $$c; \
	  d=tests/fuzz/$$(basename $$f _fuzz).dict; [ -f $$d ] && d=-dict=$$d || d=; \
	  echo "== $$f ($(FUZZ_SECONDS) s)"; $$f $$d -max_total_time=$(FUZZ_SECONDS) $$c || exit 1; \
	done

# Every benchmark, one after the other; they print figures and have no thresholds.
bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

# Real Multiboot loaders (QEMU's own and GRUB 2). QEMU_APPEND is the command line that
# QEMU's loader passes after the image's path; the image logs nothing visible on QEMU's
# screen (its log goes to the simulator's marker), so the collector prints it instead.
QEMU_APPEND  ?= boot=qemu
QEMU_DISPLAY ?= none

# Only the image: the loader targets need nothing else.
image: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) --target pagepoke_image -j $(JOBS)

iso: image
	scripts/make-iso $(BUILD)/pagepoke $(BUILD)/pagepoke.iso
	@echo "$(BUILD)/pagepoke.iso: boot it with qemu-system-i386 -cdrom $(BUILD)/pagepoke.iso"

# build/hvkernel.iso: GRUB 2 boots hvkernel with the image as its module, one menu entry
# for the correct hypervisor and one per injected bug.
iso-hv: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) --target pagepoke_image hvkernel_image -j $(JOBS)
	scripts/make-iso $(BUILD)/pagepoke $(BUILD)/hvkernel.iso scripts/hvkernel-grub.cfg \
	  hvkernel=$(BUILD)/hvkernel
	@echo "$(BUILD)/hvkernel.iso: boot it with qemu-system-i386 -m 64 -cdrom $(BUILD)/hvkernel.iso"

# Watch the image boot: each log line as the image writes it, then how the run ended.
# QEMU_DISPLAY=gtk shows QEMU's screen in a window beside it (curses in this terminal),
# which stays until it is closed, for at most ten minutes.
qemu: image
	scripts/qemu-log --live --timeout 600 --display $(QEMU_DISPLAY) --image $(BUILD)/pagepoke \
	  --append "$(QEMU_APPEND)" $(BUILD)/qemu-watch

# The log lines, kernel name and final spin of a QEMU boot, collected through gdb.
qemu-log: image
	scripts/qemu-log --image $(BUILD)/pagepoke --append "$(QEMU_APPEND)" $(BUILD)/qemu-log

# The image as the guest of your own Multiboot hypervisor kernel on QEMU, with the
# reference machine's verdict:
#   make under HV=path/to/kernel [HV_ARGS="kernel words"] [UNDER_ARGS="runner options"]
# make's exit status is the runner's: 0 a pass, 1 a failing verdict, 2 bad input. make ends
# a failed recipe with 2 whatever it returned, so `make under` alone runs while this file is
# read, its output going straight to make's own, and a failing verdict ends make in question
# mode (-q), whose "not up to date" is exit status 1. With other goals beside it, `under`
# runs as a recipe (a failing verdict is then make's 2).
under_run = { $(MAKE) --no-print-directory build >/dev/null && \
  scripts/pagepoke-under --hvsim $(BUILD)/hvsim --image $(BUILD)/pagepoke $(UNDER_ARGS) \
  $(HV) -- $(HV_ARGS); }
ifeq ($(MAKECMDGOALS),under)
ifeq ($(HV),)
$(error make under HV=path/to/kernel [HV_ARGS="kernel words"] [UNDER_ARGS="runner options"])
endif
under_status := $(shell $(under_run) >>/proc/$$PPID/fd/1 2>>/proc/$$PPID/fd/2; echo $$?)
ifeq ($(under_status),1)
MAKEFLAGS += -q
endif
under:
	@[ "$(under_status)" = 0 ]
else
under: build
	@[ -n "$(HV)" ] || { echo "make under HV=path/to/kernel [HV_ARGS=...]" >&2; exit 2; }
	@$(under_run)
endif

# Halted at the first instruction with gdb attached, symbols loaded, a breakpoint at
# boot_entry.
debug: image
	scripts/pagepoke-debug --display $(QEMU_DISPLAY) --image $(BUILD)/pagepoke --append "$(QEMU_APPEND)"

# The image under your own hypervisor kernel, halted at the first instruction with gdb
# attached, both files' symbols loaded and breakpoints at the image's entry and hv_exit:
# make debug-under HV=path/to/kernel [HV_ARGS="kernel words"].
debug-under: image
	@[ -n "$(HV)" ] || { echo "make debug-under HV=path/to/kernel [HV_ARGS=...]" >&2; exit 2; }
	scripts/pagepoke-debug --display $(QEMU_DISPLAY) --image $(BUILD)/pagepoke $(HV) $(HV_ARGS)

clean:
	rm -rf $(BUILD) $(BUILD_SAN)
