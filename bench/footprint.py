#!/usr/bin/env python3
"""Flash and static RAM of the flash image by component, from the linker map.

Every input section placed in .text (code and constants), .ARM.exidx,
.data (initial values in flash, the variables in RAM) and .bss (RAM) is
charged to the component its object file belongs to; alignment fill goes to
its own row. The totals are checked against the ELF's section sizes.

Usage: footprint.py firmware.map firmware.elf
Prints "footprint COMPONENT FLASH RAM" lines, then "flash_total", "ram_total"
and the stack sizes from the image's symbols.
"""
import re
import subprocess
import sys

COMPONENTS = [
    ("nav", "application nav/"),
    ("board", "board support board/ (less printf)"),
    ("printf", "formatted output board/printf.cpp"),
    ("libm", "math library libm"),
    ("softfloat", "soft float (libgcc)"),
    ("libgcc", "rest of libgcc"),
    ("libc", "C library libc"),
    ("fill", "alignment fill"),
]

SOFT_FLOAT = re.compile(r"_arm_\w*(sf|df)\d*\.o|_(add|sub|mul|div|cmp|fix|float|trunc|extend|unord)\w*(sf|df)\d*\.o")


def component(origin):
    if origin is None:
        return "fill"
    if "/nav/" in origin:
        return "nav"
    if "board/printf.cpp" in origin:
        return "printf"
    if "/board/" in origin:
        return "board"
    if "libm.a(" in origin:
        return "libm"
    if "libgcc.a(" in origin:
        return "softfloat" if SOFT_FLOAT.search(origin) else "libgcc"
    if "libc.a(" in origin or "libc_nano.a(" in origin:
        return "libc"
    return "fill" if origin == "linker stubs" else "board"


def parse_map(path):
    """Bytes per (output section, component)."""
    sizes = {}
    out = None
    pending = None  # an input section name whose address and size come on the next line
    entry = re.compile(r"^ (\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)(?:\s+(.*))?$")
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            head = re.match(r"^(\.\S+|/DISCARD/)\s*(0x[0-9a-f]+)?", line)
            if head and not line.startswith(" "):
                out = head.group(1) if head.group(1) in (".text", ".ARM.exidx", ".data", ".bss") else None
                pending = None
                continue
            if out is None:
                continue
            if line.startswith(" *fill*"):
                m = re.match(r"^ \*fill\*\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)", line)
                if m:
                    key = (out, "fill")
                    sizes[key] = sizes.get(key, 0) + int(m.group(2), 16)
                continue
            m = re.match(r"^ (\.\S+)\s*$", line)
            if m:
                pending = m.group(1)
                continue
            m = entry.match(line)
            if not m:
                continue
            name = m.group(1) or pending
            origin = m.group(4)
            pending = None
            # Symbol lines (address then a name, no size column) do not match;
            # only input sections with an object file do.
            if name is None or not name.startswith(".") or origin is None:
                continue
            size = int(m.group(3), 16)
            key = (out, component(origin.strip()))
            sizes[key] = sizes.get(key, 0) + size
    return sizes


def elf_sections(elf):
    text = subprocess.run(["arm-none-eabi-size", "-A", elf], capture_output=True, text=True, check=True).stdout
    got = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].startswith(".") and parts[1].isdigit():
            got[parts[0]] = int(parts[1])
    return got


def symbols(elf):
    text = subprocess.run(["arm-none-eabi-nm", elf], capture_output=True, text=True, check=True).stdout
    got = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 3:
            got[parts[2]] = int(parts[0], 16)
    return got


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sizes = parse_map(sys.argv[1])
    flash_total = ram_total = 0
    for key, _ in COMPONENTS:
        flash = sum(sizes.get((s, key), 0) for s in (".text", ".ARM.exidx", ".data"))
        ram = sum(sizes.get((s, key), 0) for s in (".data", ".bss"))
        flash_total += flash
        ram_total += ram
        print("footprint %s %d %d" % (key, flash, ram))
    sec = elf_sections(sys.argv[2])
    want_flash = sec.get(".text", 0) + sec.get(".ARM.exidx", 0) + sec.get(".data", 0)
    want_ram = sec.get(".data", 0) + sec.get(".bss", 0)
    print("flash_total", flash_total)
    print("ram_total", ram_total)
    print("data_bytes", sec.get(".data", 0))
    print("bss_bytes", sec.get(".bss", 0))
    print("footprint_matches_elf", int(flash_total == want_flash and ram_total == want_ram))
    sym = symbols(sys.argv[2])
    for mode in ("UND", "ABT", "FIQ", "IRQ", "SVC"):
        print("stack_size %s %d" % (mode, sym.get(mode + "_STACK_SIZE", 0)))
    for s in ("_bss_end", "__sys_stack_top", "_stack_end", "_flash_size", "_ram_size"):
        print("symbol %s %d" % (s, sym.get(s, 0)))


if __name__ == "__main__":
    main()
