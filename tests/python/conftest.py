import os

from hypothesis import HealthCheck, settings

# The test command runs a fixed, bounded set of examples ("ci"); HYPOTHESIS_PROFILE=long explores
# further on a developer's machine.
settings.register_profile(
    "ci",
    max_examples=60,
    derandomize=True,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.register_profile(
    "long", max_examples=2000, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))
