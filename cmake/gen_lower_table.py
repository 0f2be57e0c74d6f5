"""Writes the table of non-ASCII code points whose full lower-case form differs,
or with --upper the same for the full upper-case form."""
import sys

upper = "--upper" in sys.argv[2:]
rows = []
for cp in range(0x80, 0x110000):
    if 0xD800 <= cp <= 0xDFFF:
        continue
    ch = chr(cp)
    mapped = ch.upper() if upper else ch.lower()
    if mapped != ch:
        enc = "".join("\\x%02X" % b for b in mapped.encode("utf-8"))
        rows.append('    {0x%X, "%s"},' % (cp, enc))
with open(sys.argv[1], "w", encoding="ascii") as out:
    out.write("constexpr CaseEntry %s[] = {\n" % ("kUpperTable" if upper else "kLowerTable"))
    out.write("\n".join(rows))
    out.write("\n};\n")
