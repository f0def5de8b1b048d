-- The bytes of the temporary files.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select sum(bytes) from v$tempfile;
