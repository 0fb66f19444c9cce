"""kivrel-sync: copies a kivrel_cpp tracking store into an MLflow tracking
server or database, incrementally and exactly once."""
