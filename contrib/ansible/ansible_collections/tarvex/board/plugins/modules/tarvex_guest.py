#!/usr/bin/python3
# Copyright: tarvex developers
# Apache License 2.0 (see the LICENSE file of the tarvex source tree)

# The module holds no logic of its own about guests: it writes a one-guest
# definition into a private directory and lets `tarvexctl apply --json`
# check it, plan and carry it out, so a second run changes nothing for the
# same reasons the tool's second apply does.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: tarvex_guest
short_description: Define, start, stop or remove one guest of a tarvex board
description:
  - Makes one guest domain of a board partitioned by the tarvex hypervisor match the
    requested state, through C(tarvexctl apply --json) on a one-guest copy of its definition.
  - Every check of C(tarvexctl) (files, configurations, CPUs, the load address) runs before
    anything changes; a refused definition fails the task with the tool's message.
  - A guest whose definition changed while it runs keeps running unless C(restart_changed) is set;
    the result's C(message) says so.
version_added: "2.1.0"
author:
  - tarvex developers (@tarvex)
options:
  name:
    description:
      - The guest's name, equal to the C(name) inside its definition.
    type: str
    required: true
  state:
    description:
      - C(present) stores the definition and leaves the guest running or not as it is.
      - C(running) stores it and starts the guest when it does not run.
      - C(stopped) stores it and destroys the guest when it runs.
      - C(absent) destroys the guest when it runs and removes its stored definition.
    type: str
    choices: [present, absent, running, stopped]
    default: present
  definition:
    description:
      - Path of the guest's JSON definition file on the board. Relative paths inside it are taken
        from its directory.
      - When left out, the stored definition (C(tarvexctl dump)) is used; a guest that is not
        stored then needs one.
    type: path
  autostart:
    description:
      - Whether the guest starts at boot. When left out, the stored value is kept, or the
        definition's for a new guest.
    type: bool
  restart_changed:
    description:
      - Destroy and start a running guest whose definition changed.
    type: bool
    default: false
extends_documentation_fragment:
  - tarvex.board.tarvexctl
notes:
  - Check mode runs C(tarvexctl apply --dry-run); diff mode shows the guest before and after.
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
"""

EXAMPLES = r"""
- name: Run the web guest and start it at boot
  tarvex.board.tarvex_guest:
    name: web
    definition: /srv/tarvex/guests/web.json
    state: running
    autostart: true

- name: Keep the build guest defined but stopped
  tarvex.board.tarvex_guest:
    name: build
    definition: /srv/tarvex/guests/build.json
    state: stopped

- name: Remove an old guest
  tarvex.board.tarvex_guest:
    name: legacy
    state: absent
"""

RETURN = r"""
actions:
  description: What was done (or, in check mode, would be), in order.
  returned: always
  type: list
  elements: str
  sample: [define, start]
guest:
  description: The guest's entry of the C(tarvexctl apply --json) document.
  returned: when state is not absent
  type: dict
  sample:
    name: web
    before: {defined: false, state: stopped, autostart: false}
    after: {defined: true, state: running, autostart: true}
    action: [define, start]
message:
  description: The tool's note on the guest, e.g. that it changed while running.
  returned: when the tool gave one
  type: str
"""

import json
import os
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tarvex.board.plugins.module_utils.tarvexctl import (
    executable, json_of, run_tool, tool_error)

# Keys of a definition that hold paths, as (object or None, key).
PATH_KEYS = [(None, "system"), (None, "domain"), ("image", "bin"),
             ("linux", "kernel"), ("linux", "dtb"), ("linux", "initrd")]


def board(module, tool):
    return json_of(module, tool, ["list", "--json"])


def guest_on(doc, name):
    """(defined, running, autostart) of guest `name` in a list document."""
    running = any(d.get("name") == name for d in doc.get("domains", []))
    for g in doc.get("defined", []):
        if g.get("name") == name:
            return True, running, bool(g.get("autostart"))
    defined = any(g.get("name") == name for g in doc.get("broken", []))
    return defined, running, False


def read_definition(module, tool, name, path):
    if path is None:
        rc, out, err = run_tool(module, tool, ["dump", name], fail=False)
        if rc != 0:
            module.fail_json(msg="no definition given and %s" % tool_error((rc, out, err)))
        return json.loads(out)
    try:
        with open(path) as f:
            text = f.read()
    except (IOError, OSError) as e:
        module.fail_json(msg="%s: cannot be read: %s" % (path, e))
    try:
        definition = json.loads(text)
    except ValueError:
        module.fail_json(msg="%s: not valid JSON" % path)
    if not isinstance(definition, dict):
        module.fail_json(msg="%s: a guest definition is one JSON object" % path)
    # The copy lives elsewhere: relative paths are made absolute here, from
    # the definition's own directory, as tarvexctl would take them.
    base = os.path.dirname(os.path.abspath(path))
    for outer, key in PATH_KEYS:
        holder = definition if outer is None else definition.get(outer)
        if isinstance(holder, dict) and isinstance(holder.get(key), str) and holder[key] \
                and not holder[key].startswith("/"):
            holder[key] = os.path.join(base, holder[key])
    return definition


def facts(defined, running, autostart):
    return {"defined": defined, "state": "running" if running else "stopped", "autostart": autostart}


def absent(module, tool, name):
    defined, running, autostart = guest_on(board(module, tool), name)
    actions = (["stop"] if running else []) + (["undefine"] if defined else [])
    if actions and not module.check_mode:
        if running:
            run_tool(module, tool, ["stop", name])
        if defined:
            run_tool(module, tool, ["undefine", name])
    module.exit_json(changed=bool(actions), actions=actions,
                     diff={"before": facts(defined, running, autostart), "after": facts(False, False, False)})


def main():
    module = AnsibleModule(
        argument_spec=dict(
            name=dict(type="str", required=True),
            state=dict(type="str", default="present", choices=["present", "absent", "running", "stopped"]),
            definition=dict(type="path"),
            autostart=dict(type="bool"),
            restart_changed=dict(type="bool", default=False),
            executable=dict(type="path"),
        ),
        supports_check_mode=True,
    )
    p = module.params
    tool = executable(module)
    name = p["name"]
    if p["state"] == "absent":
        absent(module, tool, name)

    definition = read_definition(module, tool, name, p["definition"])
    if definition.get("name") != name:
        module.fail_json(msg="the definition names the guest %r, not %r" % (definition.get("name"), name))
    defined, running, stored_autostart = guest_on(board(module, tool), name)
    if p["autostart"] is not None:
        definition["autostart"] = p["autostart"]
    elif defined and p["definition"] is not None:
        definition["autostart"] = stored_autostart
    if p["state"] == "present":
        definition["state"] = "running" if running else "stopped"
    else:
        definition["state"] = p["state"]

    directory = tempfile.mkdtemp(prefix="tarvex-guest-")
    try:
        path = os.path.join(directory, name + ".json")
        with open(path, "w") as f:
            json.dump(definition, f)
        args = ["apply", "--json"]
        if module.check_mode:
            args.append("--dry-run")
        if p["restart_changed"]:
            args.append("--restart-changed")
        rc, out, err = run_tool(module, tool, args + [directory], fail=False)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    if rc != 0:
        module.fail_json(msg=tool_error((rc, out, err)), rc=rc, stdout=out, stderr=err)
    try:
        doc = json.loads(out)
        guest = next(g for g in doc["guests"] if g["name"] == name)
    except (ValueError, KeyError, StopIteration):
        module.fail_json(msg="tarvexctl apply --json printed no document for %s" % name, stdout=out)
    actions = [] if guest["action"] == "none" else guest["action"]
    result = dict(changed=bool(doc["changed"]), actions=actions, guest=guest,
                  diff={"before": guest["before"], "after": guest["after"]})
    if "message" in guest:
        result["message"] = guest["message"]
    module.exit_json(**result)


if __name__ == "__main__":
    main()
