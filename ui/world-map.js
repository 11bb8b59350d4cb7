// World outline for the region map. Not written yet.
