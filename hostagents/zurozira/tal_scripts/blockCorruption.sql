-- The data files with corrupt blocks: each file number once, nothing when none has any.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select distinct file# from v$database_block_corruption order by file#;
