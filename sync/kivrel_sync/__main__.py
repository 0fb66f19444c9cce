from kivrel_sync.cli import entrypoint

entrypoint()
