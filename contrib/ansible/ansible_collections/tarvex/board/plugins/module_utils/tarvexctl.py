# Copyright: tarvex developers
# Apache License 2.0 (see the LICENSE file of the tarvex source tree)

# Running tarvexctl from a module: its error lines become the task's
# message, without the program's name each line carries.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

PREFIX = "tarvexctl: "


def executable(module):
    return module.params["executable"] or module.get_bin_path("tarvexctl", required=True)


def tool_error(result):
    rc, out, err = result
    lines = [line[len(PREFIX):] if line.startswith(PREFIX) else line for line in err.splitlines()]
    return "\n".join(lines) or out.strip() or "tarvexctl failed with status %d" % rc


def run_tool(module, tool, args, fail=True):
    """(rc, out, err) of tarvexctl ARGS; a failure fails the task unless `fail` is false."""
    result = module.run_command([tool] + args)
    if result[0] != 0 and fail:
        module.fail_json(msg=tool_error(result), rc=result[0], stdout=result[1], stderr=result[2])
    return result


def json_of(module, tool, args):
    """The one JSON document tarvexctl ARGS prints."""
    _rc, out, _err = run_tool(module, tool, args)
    try:
        return json.loads(out)
    except ValueError:
        module.fail_json(msg="tarvexctl %s printed no JSON document" % " ".join(args), stdout=out)
