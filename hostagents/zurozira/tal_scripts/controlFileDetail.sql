-- The control files: one path a line.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
SET LINESIZE 1000
select name from v$controlfile;
