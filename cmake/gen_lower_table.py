"""Writes the table of non-ASCII code points whose full lower-case form differs."""
import sys

rows = []
for cp in range(0x80, 0x110000):
    if 0xD800 <= cp <= 0xDFFF:
        continue
    ch = chr(cp)
    low = ch.lower()
    if low != ch:
        enc = "".join("\\x%02X" % b for b in low.encode("utf-8"))
        rows.append('    {0x%X, "%s"},' % (cp, enc))
with open(sys.argv[1], "w", encoding="ascii") as out:
    out.write("constexpr LowerEntry kLowerTable[] = {\n")
    out.write("\n".join(rows))
    out.write("\n};\n")
