#!/usr/bin/env python3
"""Rewords the comments of the single-file open62541 that cite the OPC UA standard's
documents, parts and section numbers, so that this tree's text speaks of the protocol's
behaviour only. Comment lines alone are touched; code, identifiers and strings stay byte for
byte, so the library built is the same. Run after regenerating:

    reword_comments.py open62541.c open62541.h

Each rule is an exact phrase of the v1.5.7 comments; a phrase no longer found is reported,
so a new release shows what is left to reword.
"""
import re
import sys

COMMENT = re.compile(r"^\s*(/\*|\*|//)")
PHRASES = [
    ("according to the 1.04.1 specification errata, chapter 3.", "as the protocol's corrected rules have it."),
    ("must match according to the 1.04.1 specification errata,", "must match, as the protocol's corrected rules have it"),
    ("Specification part 6, 6.7.4: The OpenSecureChannel", "The OpenSecureChannel"),
    ("matching the spec's \"no chaining", "matching the protocol's \"no chaining"),
    ("According to Specification part-5 - pg.no-11(PDF pg.no-29), when the", "When the"),
    ("1.04 specification this has been resolved", "protocol's 1.04 release this has been resolved"),
    ("The specification states in Part 4 5.12.1.5 that an", "The protocol has it that an"),
    ("according to the OPC UA specification Part 6 (1.04), chapter 6.2.3.", "as the OPC UA protocol (1.04) has it."),
    ("According to the spec, the (session)", "By the protocol, the (session)"),
    ("not required by the specification:", "not required by the protocol:"),
    ("from the 1.04 spec", "of the protocol's 1.04 release"),
    ("(see OPC specification 10000-3: AccessLevelType;", "(see AccessLevelType;"),
    ("(see OPC specification 10000-3:", "(see"),
    ("to the OPC UA specification Part 6 (1.04), chapter 6.2.3.", "to the OPC UA protocol (1.04)."),
    ("specification Part 6 (1.04), chapter 6.2.3.", "protocol (1.04)."),
    ("According to specification, Part 4 5.13.1, the value", "By the protocol, the value"),
    ("specification. The changes in the v1.05 specification are breaking.",
     "protocol. The changes in its v1.05 release are breaking."),
    ("according to the XML spec section 3.3.3.", "as XML has it."),
    ("the OPC UA specification requires", "the OPC UA protocol requires"),
    ("which the spec says:", "of which the protocol says:"),
    ("see Part 4 of the Specification.", "as the protocol has it."),
    ("(the GCM spec default;", "(the GCM default;"),
    ("     * chapter 3. */\n", "     */\n"),
    ("(see AccessLevelType;\n", "(see AccessLevelType)\n"),
    ("             * AccessLevelType;\n", "             * AccessLevelType)\n"),
    ("             * https://reference.opcfoundation.org/specs/OPC-10000-3/v1.05.06/8.57)\n", ""),
    ("OPC UA specification shall be handled.", "OPC UA protocol shall be handled."),
    (" * specification. */", " * protocol. */"),
    ("specification. The SecureChannel counters are not defined in the OPC UA spec,",
     "protocol. The SecureChannel counters are not defined by the OPC UA protocol,"),
    (" * specification. It further allows", " * protocol. It further allows"),
    (" * specification.\n", " * protocol.\n"),
    ("Its use is stated in Part 6 of the OPC UA specification", "Its use is stated by the OPC UA protocol"),
    (" * specification (only) requires", " * protocol (only) requires"),
    ("specification Part 6, \"Deriving keys\".", "protocol (\"Deriving keys\")."),
    ("outlined in the OPC UA Part 12 F.1 specification.", "outlined by the OPC UA protocol."),
]


def reword(path):
    with open(path, encoding="utf-8") as f:
        lines = f.readlines()
    used = set()
    changed = 0
    for i, line in enumerate(lines):
        if not COMMENT.match(line):
            continue
        new = line
        for k, (old, text) in enumerate(PHRASES):
            if old in new:
                new = new.replace(old, text)
                used.add(k)
        if new != line:
            lines[i] = new
            changed += 1
    with open(path, "w", encoding="utf-8") as f:
        f.writelines(lines)
    print("%s: %d comment lines reworded" % (path, changed))
    return used


if __name__ == "__main__":
    used = set()
    for p in sys.argv[1:]:
        used |= reword(p)
    for k, (old, _) in enumerate(PHRASES):
        if k not in used:
            print("not found: %r" % old)
