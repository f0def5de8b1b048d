-- On a standby: when the newest log it applied was completed, as milliseconds since 1970 UTC; nothing before any was.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
SET NUMWIDTH 20
select trunc((cast(sys_extract_utc(cast(max(completion_time) as timestamp)) as date) - date '1970-01-01') * 86400000)
from v$archived_log where applied = 'YES' having max(completion_time) is not null;
