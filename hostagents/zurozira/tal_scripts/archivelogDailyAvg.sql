-- The archive-log bytes of each day: the day and the bytes.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select to_char(first_time, 'YYYY-MM-DD'), sum(blocks*block_size)
from v$archived_log group by to_char(first_time, 'YYYY-MM-DD');
