# Front door: `make run` runs the firmware on the virtual board, `make test` runs every test.
.PHONY: all firmware host deps run view test bench conformance flash clean

MAKEFLAGS += --no-print-directory
BUILD := build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ELF := $(BUILD)/firmware.elf

all: firmware

deps:
	@./scripts/deps.sh

firmware: deps
	@cmake --preset firmware >/dev/null
	@cmake --build $(BUILD)/arm -j $(JOBS)

host: firmware
	@cmake --preset host >/dev/null
	@cmake --build $(BUILD)/host -j $(JOBS)

run: host
	@$(BUILD)/vboard $(ELF) --out $(BUILD) $(RUN_ARGS)

# The live view in a browser: http://127.0.0.1:$(PORT)/
PORT ?= 8080
view: host
	@$(BUILD)/vboard $(ELF) --serve $(PORT) $(RUN_ARGS)

test: host
	@ctest --preset host -j $(JOBS)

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
