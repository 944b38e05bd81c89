"""A board farm's job: written, published, run here by the dispatcher or
submitted to a lab's server."""
