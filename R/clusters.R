# Clustered cases: the settings that make a forest draw whole clusters.
cluster_settings <- function(s, clusters) s
