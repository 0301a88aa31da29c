"""Shared test configuration."""

import os

from hypothesis import HealthCheck, settings

# Speed health checks would only measure how loaded the machine is. Under CI the property
# tests draw a fixed sequence of examples, so a run's verdict does not depend on chance.
settings.register_profile("default", suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("ci", parent=settings.get_profile("default"), derandomize=True)
settings.load_profile("ci" if os.environ.get("CI", "").lower() == "true" else "default")
