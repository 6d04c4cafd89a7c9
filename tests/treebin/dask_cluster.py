"""One real Dask cluster for the test session: a scheduler in this process and two worker
processes of one thread each, so columns, y and the fitted bins really cross process borders.

Test modules import the `dask_client` fixture from here; they are skipped when Dask is not
installed.
"""

import logging

import pytest

# A block whose worker dies is tried once more, then reported: the tests that kill workers
# need two deaths, not the default four, to reach the report.
ALLOWED_FAILURES = 1
# Small enough that the refusal of an oversized block can be shown on lazy data, large enough
# for every test table.
WORKER_MEMORY_LIMIT = "2GiB"


@pytest.fixture(scope="session")
def dask_client():
    distributed = pytest.importorskip("distributed")
    import dask

    # The scheduler's HTTP server takes a free port (":0"): with None it tries 8787, and warns
    # when another cluster on the machine holds it.
    with dask.config.set({"distributed.scheduler.allowed-failures": ALLOWED_FAILURES}):
        cluster = distributed.LocalCluster(
            n_workers=2,
            processes=True,
            threads_per_worker=1,
            memory_limit=WORKER_MEMORY_LIMIT,
            dashboard_address=":0",
            silence_logs=logging.ERROR,
        )
    with cluster, distributed.Client(cluster) as client:
        yield client
