"""Reading a database's experiments and synced runs, in few statements: a
round reads thousands of runs at once."""

from collections.abc import Sequence

import sqlalchemy

from kivrel_sync.progress import SOURCE_RUN_TAG, STORE_STATE_TAG
from kivrel_sync.targets.base import TargetExperiment, TargetRun
from kivrel_sync.targets.sql_tables import Tables

IN_CHUNK = 500  # ids per IN (...) list


def read_experiments(connection, t: Tables) -> list[TargetExperiment]:
    """Every experiment of the default workspace, deleted ones too, with its tags."""
    table, tags = t.experiments, t.experiment_tags
    query = sqlalchemy.select(table.c.experiment_id, table.c.name, table.c.lifecycle_stage)
    if "workspace" in table.c:
        query = query.where(table.c.workspace == "default")
    found = {str(row[0]): TargetExperiment(str(row[0]), row[1], row[2] or "active")
             for row in connection.execute(query)}
    for experiment_id, key, value in connection.execute(
            sqlalchemy.select(tags.c.experiment_id, tags.c.key, tags.c.value)):
        if str(experiment_id) in found:
            found[str(experiment_id)].tags[key] = value
    return list(found.values())


def read_synced_runs(connection, t: Tables, experiment_id: str, source_run_ids: Sequence[str] | None,
                     summary: bool) -> list[TargetRun]:
    """The experiment's runs a sync made, with their state; with `summary`,
    only their source id and store state among their tags."""
    runs, tags, params = t.runs, t.tags, t.params
    source = tags.alias("source")
    state = tags.alias("state")
    query = sqlalchemy.select(runs.c.run_uuid, runs.c.lifecycle_stage, runs.c.status, runs.c.start_time,
                              runs.c.end_time, source.c.value, state.c.value, runs.c.artifact_uri).join(
        source, sqlalchemy.and_(source.c.run_uuid == runs.c.run_uuid, source.c.key == SOURCE_RUN_TAG)).join(
        state, sqlalchemy.and_(state.c.run_uuid == runs.c.run_uuid, state.c.key == STORE_STATE_TAG),
        isouter=True).where(runs.c.experiment_id == int(experiment_id))
    chunks = [None] if source_run_ids is None else [list(source_run_ids[i:i + IN_CHUNK])
                                                    for i in range(0, len(source_run_ids), IN_CHUNK)]
    found: dict[str, TargetRun] = {}
    for chunk in chunks:
        part = query if chunk is None else query.where(source.c.value.in_(chunk))
        rows = list(connection.execute(part))
        batch = {row[0]: TargetRun(row[0], row[1] or "active", row[2], row[3], row[4],
                                   tags={SOURCE_RUN_TAG: row[5], **({STORE_STATE_TAG: row[6]} if row[6] else {})},
                                   artifact_uri=row[7])
                 for row in rows}
        if summary:
            found.update(batch)
            continue
        for i in range(0, len(rows), IN_CHUNK * 4):
            some = [row[0] for row in rows[i:i + IN_CHUNK * 4]]
            for run_id, key, value in connection.execute(
                    sqlalchemy.select(tags.c.run_uuid, tags.c.key, tags.c.value).where(
                        tags.c.run_uuid.in_(some))):
                batch[run_id].tags[key] = value
            for run_id, key, value in connection.execute(
                    sqlalchemy.select(params.c.run_uuid, params.c.key, params.c.value).where(
                        params.c.run_uuid.in_(some))):
                batch[run_id].params[key] = value
        found.update(batch)
    return list(found.values())
