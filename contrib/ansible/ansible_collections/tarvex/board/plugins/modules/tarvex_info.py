#!/usr/bin/python3
# Copyright: tarvex developers
# Apache License 2.0 (see the LICENSE file of the tarvex source tree)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: tarvex_info
short_description: The hypervisor, domains and defined guests of a tarvex board, as facts
description:
  - Reads C(tarvexctl list --json) and returns it as the fact C(tarvex). Reads only; sends
    nothing that changes the board.
version_added: "2.1.0"
author:
  - tarvex developers (@tarvex)
extends_documentation_fragment:
  - tarvex.board.tarvexctl
attributes:
  check_mode:
    support: full
  diff_mode:
    support: none
  facts:
    support: full
"""

EXAMPLES = r"""
- name: Read the board
  tarvex.board.tarvex_info:

- name: Show the running guests
  ansible.builtin.debug:
    msg: "{{ ansible_facts.tarvex.domains | map(attribute='name') | list }}"
"""

RETURN = r"""
ansible_facts:
  description: Facts added.
  returned: always
  type: complex
  contains:
    tarvex:
      description:
        - The C(tarvexctl list --json) document, C(schema) 1 - C(hypervisor) (enabled),
          C(daemon) (answering, reason), C(domains), C(defined) and C(broken).
      returned: always
      type: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tarvex.board.plugins.module_utils.tarvexctl import executable, json_of


def main():
    module = AnsibleModule(argument_spec=dict(executable=dict(type="path")), supports_check_mode=True)
    doc = json_of(module, executable(module), ["list", "--json"])
    module.exit_json(changed=False, ansible_facts={"tarvex": doc})


if __name__ == "__main__":
    main()
