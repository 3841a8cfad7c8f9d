"""Talks to the suite's CQL test server with the packaged Python driver:
connect at protocol v4, use the keyspace, insert one employee through a
prepared statement at QUORUM, read the table back."""
import sys

from cassandra import ConsistencyLevel
from cassandra.cluster import Cluster
from cassandra.policies import WhiteListRoundRobinPolicy

port = int(sys.argv[1])
cluster = Cluster(["127.0.0.1"], port=port, protocol_version=4, connect_timeout=5,
                  load_balancing_policy=WhiteListRoundRobinPolicy(["127.0.0.1"]),
                  schema_metadata_enabled=False, token_metadata_enabled=False)
session = cluster.connect("code2succeed")
insert = session.prepare("INSERT INTO emps(empid, first_name, last_name, age) VALUES(?, ?, ?, ?)")
insert.consistency_level = ConsistencyLevel.QUORUM
session.execute(insert, ("P-1", "Ilsa", "Marr", 41))
rows = [tuple(r) for r in session.execute("SELECT * FROM emps")]
print("rows:", rows)
cluster.shutdown()
