"""Every exported function is in the generated reference and in
libTQX5903(3), and every command of the tool is in tqx5903(1) and in its
bash completion.

Usage: reference_test.py XML_DIR EXPORTS LIBRARY_PAGE TOOL_PAGE COMPLETION TOOL
"""
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

xml_dir, exports_file, library_page, tool_page, completion, tool = sys.argv[1:7]
problems = []

exports = [line.strip() for line in Path(exports_file).read_text().splitlines()
           if line.strip() and not line.startswith("#")]


def text_of(element):
    return "".join(element.itertext()).strip() if element is not None else ""


documented = {}
for compound in Path(xml_dir).glob("*.xml"):
    try:
        root = ElementTree.parse(compound).getroot()
    except ElementTree.ParseError:
        continue
    for member in root.iter("memberdef"):
        if member.get("kind") != "function":
            continue
        name = text_of(member.find("name"))
        described = text_of(member.find("briefdescription")) or text_of(member.find("detaileddescription"))
        returns = any(s.get("kind") == "return" for s in member.iter("simplesect"))
        params = [text_of(p.find("declname")) for p in member.iter("param") if p.find("declname") is not None]
        documented_params = {text_of(n) for n in member.iter("parametername")}
        documented[name] = (described, returns, [p for p in params if p not in documented_params])

for name in exports:
    if name not in documented:
        problems.append(f"{name} is not in the reference")
        continue
    described, returns, undocumented = documented[name]
    if not described:
        problems.append(f"{name} has no description in the reference")
    if not returns:
        problems.append(f"{name} has no @return in the reference")
    if undocumented:
        problems.append(f"{name}: parameters without @param: {', '.join(undocumented)}")

library_text = Path(library_page).read_text()
for name in exports:
    if f"**{name}**" not in library_text:
        problems.append(f"{name} is not listed in libTQX5903(3)")

# The commands as the tool lists them: "  NAME   summary" lines after "commands:".
listing = subprocess.run([tool, "help"], capture_output=True, text=True, check=True).stdout
# The block of commands ends at the first blank line.
block = listing.split("commands:", 1)[1].strip("\n").split("\n\n", 1)[0]
commands = re.findall(r"^  (\w+) ", block, re.M)
tool_text = Path(tool_page).read_text()
completion_text = Path(completion).read_text()
completion_commands = re.search(r'commands="([^"]*)"', completion_text).group(1).split()
for command in commands:
    if f"**{command}" not in tool_text:
        problems.append(f"tqx5903 {command} is not in tqx5903(1)")
    if command not in completion_commands:
        problems.append(f"tqx5903 {command} is not completed by bash")

for problem in problems:
    print("FAIL:", problem)
print(f"{len(exports)} exported functions, {len(commands)} tool commands checked")
sys.exit(1 if problems else 0)
