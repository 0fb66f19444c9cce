"""The targets a store is synced into, one class per kind behind one small
protocol (targets.base.Target), made by targets.opening.open_target() from
a parsed URI: a tracking server (server.py), a database (database.py,
SQLite's own making in sqlite_file.py), and for a dry run a target that only
counts (counting.py)."""
