"""The one error tree: every product error under FlasherError, defined in errors.py alone."""
import importlib
import inspect
import pkgutil

import tuftwillow
from tuftwillow import errors


def package_modules():
    for info in pkgutil.walk_packages(tuftwillow.__path__, "tuftwillow."):
        if info.name != "tuftwillow.__main__":  # running it would start the command line
            yield importlib.import_module(info.name)


def test_no_module_but_errors_defines_an_exception_class():
    defined = {(module.__name__, name)
               for module in package_modules()
               for name, value in vars(module).items()
               if inspect.isclass(value) and issubclass(value, BaseException)
               and value.__module__ == module.__name__}
    assert defined and {module for module, _name in defined} == {"tuftwillow.errors"}


def test_every_branch_is_a_flasher_error_and_format_errors_stay_value_errors():
    branches = [value for value in vars(errors).values()
                if inspect.isclass(value) and issubclass(value, BaseException)]
    assert all(issubclass(branch, errors.FlasherError) for branch in branches)
    assert issubclass(errors.FormatError, ValueError)
    assert not issubclass(errors.PlanError, ValueError)  # only analysis keeps the old base
    failed = errors.ToolFailed.exit("Program", -9)
    assert (str(failed), failed.phase, failed.code) == ("Program: tool exit code -9", "Program", -9)
    located = errors.FormatError("Invalid Intel HEX record", position=12, unit="line")
    assert (str(located), located.position, located.unit) == ("Invalid Intel HEX record", 12, "line")
