"""Runs one desktop suite (a test_*.py module) for CTest.

Exit status: 0 when every test passed, 1 on a failure, 77 (CTest's "skipped") when a test or a
class was skipped, each skip printed with its reason, so that a missing tool never reads as a pass.
"""
import sys
import unittest


def main(module):
    suite = unittest.defaultTestLoader.loadTestsFromName(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun == 0:
        print(f"FAILED: {module} ran no test")
        return 1
    for test, reason in result.skipped:
        print(f"SKIPPED: {test.id()}: {reason}")
    return 77 if result.skipped else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: run_suite.py test_module")
    sys.exit(main(sys.argv[1]))
