# Front door: `make run` runs the firmware on the virtual board, `make test` runs every test.
#
# `make run`, `debug` and `view` build only the firmware and vboard, and install only the
# packages those need; `make test` builds and installs the rest.
#
# Settings of the firmware's image checks, on any target that builds the firmware (for
# example `make run FLASH_BUDGET=8192 ALLOW_HEAP=1`). Each goes to the firmware build's
# CMake cache, so a new value checks the image again; one left out is back at its default.
#   FLASH_BUDGET=N          flash bytes firmware.elf may use (default: the demo's, 3072)
#   RAM_BUDGET=N            static RAM bytes, .data and .bss (default: the demo's, 128)
#   STACK_BUDGET=N          worst-case stack bytes, SysTick and an NMI on top (default: 256)
#   ALLOW_HEAP=1            a linked-in heap allocator (malloc, new) is printed, not an error
#   ALLOW_INDIRECT_CALLS=0  a call through a pointer that the stack check does not follow,
#                           or a recursion, fails the build, instead of making the stack
#                           figure a lower bound ("at least N B") with a warning
# Above a budget the build warns and goes on. It fails on the chip's limits (64 KB of
# flash; 20 KB of RAM, with 0x600 B of it free after the static data and the worst-case
# stack within what the static data leaves), on a heap unless allowed, a reset vector
# without the Thumb bit and a section the linker script does not place. `make test`
# holds the shipped image to the demo's budgets (the test image.demo_budgets).
#
#   RUN_ARGS="..."          more options of vboard for run, debug and view (vboard --help)
#   GDB_PORT=N, PORT=N      the GDB server's port for debug (3333), the live view's for view (8080)
#   FUZZ_SECONDS=N          how long make fuzz runs each target (60)
#   SOAK_SECONDS=N          device time of each flood make soak-records runs (60)
.PHONY: all firmware vboard host deps deps-test deps-analysis run debug view test bench conformance flash clean \
	test-sanitize fuzz fuzz-build fuzz-ci lint soak soak-gdb soak-live soak-records

MAKEFLAGS += --no-print-directory
BUILD := build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ELF := $(BUILD)/firmware.elf

# Each setting also under its cache name (FIRMWARE_FLASH_BUDGET=...); given, it is set in
# the cache, left out, removed from it, so that the cache's default holds again.
IMAGE_SETTINGS := FLASH_BUDGET RAM_BUDGET STACK_BUDGET ALLOW_HEAP ALLOW_INDIRECT_CALLS
$(foreach s,$(IMAGE_SETTINGS),$(eval $(s) ?= $$(FIRMWARE_$(s))))
IMAGE_CACHE = $(foreach s,$(IMAGE_SETTINGS),$(if $($(s)),-DFIRMWARE_$(s)=$($(s)),-UFIRMWARE_$(s)))

all: firmware

deps:
	@./scripts/deps.sh run

deps-test:
	@./scripts/deps.sh test

deps-analysis:
	@./scripts/deps.sh analysis

firmware: deps
	@cmake --preset firmware $(IMAGE_CACHE) >/dev/null
	@cmake --build $(BUILD)/arm -j $(JOBS)

# The board alone. A first host build made for it leaves the tests out, so that it needs
# none of their packages; once `make test` has put them in, they stay configured.
vboard: deps
	@cmake --preset host $(if $(wildcard $(BUILD)/host/CMakeCache.txt),,-DVBOARD_TESTS=OFF) >/dev/null
	@cmake --build $(BUILD)/host -j $(JOBS) --target vboard

# The board and every test.
host: firmware deps-test
	@cmake --preset host -DVBOARD_TESTS=ON >/dev/null
	@cmake --build $(BUILD)/host -j $(JOBS)

run: firmware vboard
	@$(BUILD)/vboard $(ELF) --out $(BUILD) $(RUN_ARGS)

# The board halted before its first instruction, with a GDB server on GDB_PORT.
GDB_PORT ?= 3333
debug: firmware vboard
	@command -v gdb-multiarch >/dev/null || \
	    echo "make debug: no gdb-multiarch to attach with; install it with: sudo apt-get install gdb-multiarch" >&2
	@$(BUILD)/vboard $(ELF) --out $(BUILD) --gdb $(GDB_PORT) $(RUN_ARGS)

# The live view in a browser: http://127.0.0.1:$(PORT)/
PORT ?= 8080
view: firmware vboard
	@$(BUILD)/vboard $(ELF) --serve $(PORT) $(RUN_ARGS)

test: host
	@ctest --preset host -j $(JOBS)

# The tests once more, the board and the tests built with AddressSanitizer and UBSan.
test-sanitize: firmware deps-test
	@cmake --preset sanitize >/dev/null
	@cmake --build $(BUILD)/sanitize -j $(JOBS)
	@ctest --preset sanitize -j $(JOBS)

# libFuzzer: each target for FUZZ_SECONDS from its committed corpus; what it finds new
# goes to build/fuzz/found/<target>, crashes and hangs to build/fuzz/crashes/<target>.
FUZZ_TARGETS := elf board cli gdb http
FUZZ_SECONDS ?= 60
fuzz-build: firmware deps-analysis
	@cmake --preset fuzz >/dev/null
	@cmake --build $(BUILD)/fuzz -j $(JOBS)

fuzz: fuzz-build
	@./scripts/fuzz.sh $(BUILD)/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# CI: a few seconds each from the corpus.
fuzz-ci: fuzz-build
	@FUZZ_SEED=1 ./scripts/fuzz.sh $(BUILD)/fuzz 5 elf cli board gdb http

# clang-tidy and cppcheck over the board and the firmware, from the host build's
# compile_commands.json.
lint: host deps-analysis
	@./scripts/lint.sh $(BUILD)/host

bench: host
	@$(BUILD)/vboard-bench $(ELF)

# Memory under load, each figure printed against its bound (failing above it); a minute
# or more each.
soak: soak-gdb soak-live soak-records

# A vboard process that a client floods: the GDB port with 2 GB.
soak-gdb: host
	@$(BUILD)/vboard-soak $(BUILD)/vboard $(ELF) gdb

# The live view with 30 tabs over 60 s of SPI flood.
soak-live: host
	@$(BUILD)/vboard-soak-live

# The records under floods, with every output written: USART1 at 4.5 Mbaud and SPI1 at
# its fastest for SOAK_SECONDS of device time each (their files take some 12 GB of disk
# on the way, removed after each), a client sending 2 GB to a TCP console, and a stepi
# under GDB after 20 s of SPI traffic.
SOAK_SECONDS ?= 60
soak-records: host
	@SOAK_SECONDS=$(SOAK_SECONDS) $(BUILD)/vboard-soak $(BUILD)/vboard $(ELF) usart spi console stepi

conformance: host
	@$(BUILD)/conformance $(BUILD)

# The demo's run taken as the tests' new reference (tests/system/data), showing what
# changed: after a change to the demo, `make golden`, then `make test`.
.PHONY: golden
golden: host
	@$(BUILD)/golden $(ELF) tests/system/data

# ST-Link: st-flash writes the raw image at the start of flash; OpenOCD as a fallback.
flash: firmware
	@if command -v st-flash >/dev/null; then \
	    st-flash --reset write $(BUILD)/firmware.bin 0x08000000; \
	elif command -v openocd >/dev/null; then \
	    openocd -f interface/stlink.cfg -f target/stm32f1x.cfg \
	        -c "program $(ELF) verify reset exit"; \
	else \
	    echo "no flasher: install stlink-tools or openocd (sudo apt-get install stlink-tools)" >&2; exit 1; \
	fi

clean:
	rm -rf $(BUILD)
