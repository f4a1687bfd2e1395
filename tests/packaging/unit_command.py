"""Prints the command line that systemd would run for a unit's ExecStart=, one word per line.

    unit_command.py UNIT ENVIRONMENT_FILE CREDENTIALS_DIR [NAME=VALUE...]

Expands as systemd does: "${NAME}" is one word, "$NAME" splits on white space (and vanishes when
empty), "%d" is the credentials folder. NAME=VALUE pairs override the environment file.
"""
import re
import shlex
import sys

unit, env_file, credentials = sys.argv[1:4]
env = {}
for line in open(env_file, encoding="utf-8"):
    line = line.strip()
    if line and not line.startswith("#"):
        name, _, value = line.partition("=")
        env[name.strip()] = " ".join(shlex.split(value))
for pair in sys.argv[4:]:
    name, _, value = pair.partition("=")
    env[name] = value

command = next(line.split("=", 1)[1].strip() for line in open(unit, encoding="utf-8") if line.startswith("ExecStart="))
words = []
for word in command.replace("%d", credentials).split():
    whole = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
    if whole:
        words.extend(env.get(whole.group(1), "").split())
        continue
    words.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: env.get(m.group(1), ""), word))
print("\n".join(words))
