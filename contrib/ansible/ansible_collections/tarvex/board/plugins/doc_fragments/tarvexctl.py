# Copyright: tarvex developers
# Apache License 2.0 (see the LICENSE file of the tarvex source tree)

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r"""
options:
  executable:
    description:
      - Path of C(tarvexctl). By default it is looked for on C(PATH).
    type: path
requirements:
  - tarvexctl on the board
"""
