-- The current incarnation.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select incarnation# from v$database_incarnation where status = 'CURRENT';
