# Front door: `make run` runs the firmware on the virtual board, `make test` runs every test.
.PHONY: all firmware host deps deps-analysis run debug view test bench conformance flash clean test-sanitize fuzz fuzz-build fuzz-ci lint

MAKEFLAGS += --no-print-directory
BUILD := build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ELF := $(BUILD)/firmware.elf

all: firmware

deps:
	@./scripts/deps.sh

deps-analysis:
	@./scripts/deps.sh --analysis

firmware: deps
	@cmake --preset firmware >/dev/null
	@cmake --build $(BUILD)/arm -j $(JOBS)

host: firmware
	@cmake --preset host >/dev/null
	@cmake --build $(BUILD)/host -j $(JOBS)

run: host
	@$(BUILD)/vboard $(ELF) --out $(BUILD) $(RUN_ARGS)

# The board halted before its first instruction, with a GDB server on GDB_PORT.
GDB_PORT ?= 3333
debug: host
	@$(BUILD)/vboard $(ELF) --out $(BUILD) --gdb $(GDB_PORT) $(RUN_ARGS)

# The live view in a browser: http://127.0.0.1:$(PORT)/
PORT ?= 8080
view: host
	@$(BUILD)/vboard $(ELF) --serve $(PORT) $(RUN_ARGS)

test: host
	@ctest --preset host -j $(JOBS)

# The tests once more, the board and the tests built with AddressSanitizer and UBSan.
test-sanitize: firmware
	@cmake --preset sanitize >/dev/null
	@cmake --build $(BUILD)/sanitize -j $(JOBS)
	@ctest --preset sanitize -j $(JOBS)

# libFuzzer: each target for FUZZ_SECONDS from its committed corpus; what it finds new
# goes to build/fuzz/found/<target>, crashes and hangs to build/fuzz/crashes/<target>.
FUZZ_TARGETS := elf board cli gdb http
FUZZ_SECONDS ?= 60
FUZZ_FLAGS ?=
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

conformance: host
	@$(BUILD)/conformance $(BUILD)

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
