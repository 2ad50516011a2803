// Implemented with the job framework.
