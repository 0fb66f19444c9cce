"""MLflow's exception, by its name, for code that catches it
(mlflow.exceptions.MlflowException): what kivrel.mlflow raises where MLflow
raises it, with MLflow's error code."""


class MlflowException(Exception):
    def __init__(self, message: str, error_code: str = "INTERNAL_ERROR"):
        super().__init__(message)
        self.message = message
        self.error_code = error_code
